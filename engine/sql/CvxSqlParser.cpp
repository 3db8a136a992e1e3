/*
 * Turns SQL text into command and expression trees with a scanner and a recursive-descent parser
 * that share one state: the scan position and the type, text and start of the last token. A
 * grammar rule begins with its first token already loaded, moves on with NextToken, and leaves the
 * first token it does not use to its caller. ParseFirstStatement has to run before
 * ParseNextStatement, which goes on from the token the previous statement left. Scan positions are
 * 1-based, and raised errors take row, column and source line from the last token. Where one token
 * cannot settle a choice, a rule reads ahead and goes back.
 */
#include "CvxSqlParser.h"

#include <algorithm>
#include <charconv>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxData.h"
#include "engine/foundation/kqUtils.h"
#include "engine/foundation/CvpScanner.h"
#include "engine/sql/CvxSqlFuncParser.h"
#include "engine/sql/CvxSqlFulltext.h"
#include "engine/sql/CvxSqlSubQuery.h"
#include "engine/sql/CvxSqlStatementNodes.h"
#include "engine/storage/CvxFileNames.h"
#include "platform/rtl/Unicode.h"

// ReadIdentifier searches this from the top, so the order of rows does not affect scanning. It
// does affect TokenText, which returns the first row of a token: "ASC" stands before "ASCENDING"
// and is the spelling shown in messages. Texts must be in upper case, since SameAsciiUpper folds
// only the scanned side.
const std::array<TSqlKeyword, 92> SqlKeywordTable = {{
    {u"ACTION", sqltAction},
    {u"ADD", sqltAdd},
    {u"ALL", sqltAll},
    {u"ALTER", sqltAlter},
    {u"AND", sqltAnd},
    {u"ANY", sqltAny},
    {u"AS", sqltAs},
    {u"ASC", sqltAsc},
    {u"ASCENDING", sqltAsc},
    {u"AT", sqltAt},
    {u"BETWEEN", sqltBetween},
    {u"BOTH", sqltBoth},
    {u"BY", sqltBy},
    {u"CASCADE", sqltCascade},
    {u"CASE", sqltCase},
    {u"CHECK", sqltCheck},
    {u"COLLATE", sqltCollate},
    {u"COLUMN", sqltColumn},
    {u"CONSTRAINT", sqltConstraint},
    {u"CONTAINING", sqltContaining},
    {u"CONTAINS", sqltContains},
    {u"CORRESPONDING", sqltCorresponding},
    {u"CREATE", sqltCreate},
    {u"CROSS", sqltCross},
    {u"DAT", sqltDat},
    {u"DEFAULT", sqltDefault},
    {u"DELETE", sqltDelete},
    {u"DESC", sqltDesc},
    {u"DESCENDING", sqltDesc},
    {u"DICTIONARY", sqltDictionary},
    {u"DIV", sqltDiv},
    {u"DISTINCT", sqltDistinct},
    {u"DROP", sqltDrop},
    {u"ENCRYPTION", sqltEncryption},
    {u"ELSE", sqltElse},
    {u"END", sqltEnd},
    {u"ESCAPE", sqltEscape},
    {u"EXCEPT", sqltExcept},
    {u"EXISTS", sqltExists},
    {u"FALSE", sqltFalse},
    {u"FOR", sqltFor},
    {u"FOREIGN", sqltForeign},
    {u"FROM", sqltFrom},
    {u"FULL", sqltFull},
    {u"FULLTEXTINDEX", sqltFulltextIndex},
    {u"GROUP", sqltGroup},
    {u"HAS", sqltHas},
    {u"HAVING", sqltHaving},
    {u"IN", sqltIn},
    {u"INDEX", sqltIndex},
    {u"INNER", sqltInner},
    {u"INSERT", sqltInsert},
    {u"INTERSECT", sqltIntersect},
    {u"INTO", sqltInto},
    {u"IS", sqltIs},
    {u"JOIN", sqltJoin},
    {u"KEY", sqltKey},
    {u"LEADING", sqltLeading},
    {u"LEFT", sqltLeft},
    {u"LEVEL", sqltLevel},
    {u"LIKE", sqltLike},
    {u"MOD", sqltMod},
    {u"MODIFY", sqltModify},
    {u"NO", sqltNo},
    {u"NOT", sqltNot},
    {u"NULL", sqltNull},
    {u"NUMERIC", sqltNull},
    {u"ON", sqltOn},
    {u"OR", sqltOr},
    {u"ORDER", sqltOrder},
    {u"OUTER", sqltOuter},
    {u"PASSWORD", sqltPassword},
    {u"PRECISION", sqltPrecision},
    {u"PRIMARY", sqltPrimary},
    {u"REFERENCES", sqltReferences},
    {u"RENAME", sqltRename},
    {u"RIGHT", sqltRight},
    {u"SELECT", sqltSelect},
    {u"SET", sqltSet},
    {u"SOME", sqltSome},
    {u"TABLE", sqltTable},
    {u"THEN", sqltThen},
    {u"TO", sqltTo},
    {u"TOP", sqltTop},
    {u"TRAILING", sqltTrailing},
    {u"TRUE", sqltTrue},
    {u"UNION", sqltUnion},
    {u"UNIQUE", sqltUnique},
    {u"UPDATE", sqltUpdate},
    {u"VALUES", sqltValues},
    {u"WHEN", sqltWhen},
    {u"WHERE", sqltWhere},
}};

// Texts for messages, read by TokenText after the keyword table and taking precedence over it.
// sqltMod is in both tables, so an error shows "%" and not "MOD".
const std::array<TSqlTokenText, 25> SqlTokenTextTable = {{
    {sqltDataType, u"<data type>"},
    {sqltEndOfStatement, u"<end of statement>"},
    {sqltIdentifier, u"<identifier>"},
    {sqltReference, u"<name of table, index, column etc.>"},
    {sqltString, u"<string>"},
    {sqltNumber, u"<number>"},
    {sqltLeftParenthesis, u"("},
    {sqltRightParenthesis, u")"},
    {sqltComma, u","},
    {sqltSemicolon, u";"},
    {sqltAsterisk, u"*"},
    {sqltDot, u"."},
    {sqltEqual, u"="},
    {sqltNotEqual, u"!="},
    {sqltPlus, u"+"},
    {sqltMinus, u"-"},
    {sqltDivisor, u"/"},
    {sqltMod, u"%"},
    {sqltExclamationMark, u"!"},
    {sqltGreater, u">"},
    {sqltEqualOrGreater, u">="},
    {sqltLess, u"<"},
    {sqltEqualOrLess, u"<="},
    {sqltPipe, u"|"},
    {sqltParameter, u":"},
}};

// Several names may share a type, and GetSqlTypeName returns the first of them: sqlDouble comes
// back as "DECIMAL", even where the text said FLOAT, DOUBLE or REAL. A new alias therefore belongs
// below the preferred name. Names must be in upper case for SameAsciiUpper.
const std::array<TSqlDataTypeName, 24> SqlDataTypeTable = {{
    {u"AUTOINC", sqlAutoInc},
    {u"BIGINT", sqlBigInt},
    {u"BOOLEAN", sqlBoolean},
    {u"BYTE", sqlByte},
    {u"CHAR", sqlChar},
    {u"DATE", sqlDate},
    {u"DECIMAL", sqlDouble},
    {u"DOUBLE", sqlDouble},
    {u"ENUM", sqlEnum},
    {u"FLOAT", sqlDouble},
    {u"GUID", sqlGuid},
    {u"INTEGER", sqlInteger},
    {u"LINK", sqlLink},
    {u"LONGVARBINARY", sqlLongVarBinary},
    {u"LONGVARCHAR", sqlLongVarChar},
    {u"LONGVARWCHAR", sqlLongVarWChar},
    {u"REAL", sqlDouble},
    {u"RELATION", sqlRelation},
    {u"SMALLINT", sqlSmallInt},
    {u"TIME", sqlTime},
    {u"TIMESTAMP", sqlTimeStamp},
    {u"VARCHAR", sqlVarChar},
    {u"VARWCHAR", sqlVarWChar},
    {u"WCHAR", sqlWChar},
}};

// In the order of TCvxSqlType.
const std::array<TCvxColumnType, 22> SqlColumnTypes = {
    ctNull,   ctLongInt, ctInt16,      ctByte,      ctFloat,     ctString,    ctString, ctTime,
    ctDate,   ctDateTime, ctBoolean,   ctRecordId,  ctMemo,      ctBlob,      ctWideString,
    ctWideString, ctWideMemo, ctInt64, ctLink,      ctRelation,  ctEnum,      ctGuid,
};

// The names are in mixed case, so FindSqlEncryption compares them with CompareIdentifiers and not
// with SameAsciiUpper, which needs an upper-case table.
const std::array<TSqlEncryptionName, 8> SqlEncryptionNameTable = {{
    {u"Default", temDefault},
    {u"None", temNone},
    {u"Protection", temProtection},
    {u"Classic", temClassic},
    {u"Fast", temFastEncrypt},
    {u"Blowfish", temBlowfish},
    {u"AES", temRijndael},
    {u"Rijndael", temRijndael},
}};

namespace {

constexpr char16_t LF = u'\n';
constexpr char16_t CR = u'\r';
// Serves both as the text of the end token and as the "found" part of the error for an unclosed
// quote.
const std::u16string EndOfStatementText = u"<end of statement>";

// Zero is refused outright because CharAt returns it for a position outside the text; a look past
// the end thus matches no character set.
bool IsIn(std::u16string_view Chars, char16_t C) { return C != 0 && Chars.find(C) != std::u16string_view::npos; }
bool IsDigit(char16_t C) { return C >= u'0' && C <= u'9'; }

// Keywords and type names match whatever the case of their ASCII letters.
bool SameAsciiUpper(std::u16string_view Text, std::u16string_view Upper) {
  // The length test comes first, so that Upper[i] stays in range below and a mere prefix such as
  // "SEL" does not match "SELECT".
  if (Text.size() != Upper.size()) return false;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (AsciiUpper(Text[i]) != Upper[i]) return false;
  }
  return true;
}

// One row of SingleCharTokens: a character that makes a whole token without a look at the next
// one.
struct TSqlSymbol {
  char16_t Char;
  TSqlTokenType Token;
};
constexpr TSqlSymbol SingleCharTokens[] = {
    {u'(', sqltLeftParenthesis}, {u')', sqltRightParenthesis}, {u',', sqltComma}, {u';', sqltSemicolon},
    {u'%', sqltMod},             {u'*', sqltAsterisk},         {u'.', sqltDot},   {u'=', sqltEqual},
    {u'+', sqltPlus},            {u'-', sqltMinus},            {u'/', sqltDivisor},
};

}  // namespace

// For errors with a single argument: ADesc becomes the only format argument of the message and is
// kept in Desc as well. Note that Line comes last here, but before the arguments in the other
// constructor.
ESqlParser::ESqlParser(int16_t Code, int32_t Row, int32_t Column, const std::u16string& ADesc,
                       const std::u16string& Line)
    : ECvxCompilerError(Code, u"SQL command", Line, Row, Column, {ADesc}), Desc(ADesc) {}

// For messages with several format arguments; Desc is left empty in this form.
ESqlParser::ESqlParser(int16_t Code, int32_t Row, int32_t Column, const std::u16string& Line,
                       const TkqFormatArgs& Args)
    : ECvxCompilerError(Code, u"SQL command", Line, Row, Column, Args) {}

// Passes the expected text as the first format argument and the found text as the second, so the
// message for the code has to use them in that order.
ECvxSqlUnexpectedToken::ECvxSqlUnexpectedToken(int16_t Code, int32_t Row, int32_t Column,
                                               const std::u16string& TokenExpected, const std::u16string& Line,
                                               const std::u16string& ATokenFound)
    : ESqlParser(Code, Row, Column, Line, TkqFormatArgs{TokenExpected, ATokenFound}), TokenFound(ATokenFound) {}

// Maps the 1-based position to the 0-based string index and gives zero outside the text. Callers
// rely on this to look one or two characters ahead without checking the length.
char16_t TSqlParser::CharAt(int32_t Pos) const {
  return Pos >= 1 && !AtEnd(Pos) ? StatementText[Pos - 1] : u'\0';
}

// Returns the first position whose character is not in Chars, or the end position. It moves no
// state; callers assign the result or pass it to SetToken.
int32_t TSqlParser::TakeWhile(int32_t Pos, std::u16string_view Chars) const {
  while (!AtEnd(Pos) && IsIn(Chars, CharAt(Pos))) ++Pos;
  return Pos;
}

// Ends a token whose text is the source text itself. End is exclusive, and LastTokenPos must
// already hold the start, as NextToken sets it before it calls a reader. For a token at position 3
// with End 6, the text is the three characters at 3, 4 and 5.
void TSqlParser::SetToken(TSqlTokenType Type, int32_t End) {
  LastTokenType = Type;
  LastTokenString = StatementText.substr(LastTokenPos - 1, End - LastTokenPos);
  StatementPos = End;
}

void TSqlParser::SkipWhiteSpace() { StatementPos = TakeWhile(StatementPos, SqlWhitespaceChars); }

// Line comments run up to the line feed; an unterminated block comment runs
// to the end of the text.
bool TSqlParser::SkipComment() {
  const char16_t c = CharAt(StatementPos), next = CharAt(StatementPos + 1);
  if ((c == u'-' && next == u'-') || (c == u'/' && next == u'/')) {
    // The search starts at the 0-based index of the comment's first character. The found index
    // plus one is the 1-based position of the line feed itself, so the line feed is left in place
    // for the next round of NextToken.
    const size_t lf = StatementText.find(LF, StatementPos - 1);
    StatementPos = lf == std::u16string::npos ? static_cast<int32_t>(StatementText.size()) + 1
                                              : static_cast<int32_t>(lf) + 1;
    return true;
  }
  if (c == u'/' && next == u'*') {
    const size_t close = StatementText.find(u"*/", StatementPos + 1);
    StatementPos = close == std::u16string::npos ? static_cast<int32_t>(StatementText.size()) + 1
                                                 : static_cast<int32_t>(close) + 3;
    return true;
  }
  return false;
}

// Loads the next token into LastTokenType, LastTokenString and LastTokenPos and puts StatementPos
// right after it. At the end of the text it yields sqltEndOfStatement, and does so again on
// further calls, so a loop that waits for another token needs its own check for the end.
void TSqlParser::NextToken() {
  // White space and comments may alternate, so both are skipped until neither is found.
  // LastTokenPos is set anew in each round and ends up on the token and not on a comment before
  // it.
  do {
    SkipWhiteSpace();
    LastTokenPos = StatementPos;
    if (AtEnd(StatementPos)) {
      LastTokenType = sqltEndOfStatement;
      LastTokenString = EndOfStatementText;
      return;
    }
  } while (SkipComment());
  const char16_t c = CharAt(StatementPos);
  // Only a digit opens a number. A leading minus or plus is a token of its own, which ParseFactor
  // turns into a sign.
  if (IsDigit(c)) {
    ReadNumber();
  } else if (IsIn(SqlIdentifierStartChars, c)) {
    ReadIdentifier();
  } else if (c == u'\'' || c == u'"' || c == u'[') {
    ReadDelimited(c);
  } else if (c == u'$') {
    // The name after "$" is stored without the "$" and as sqltReference, so it is not looked up as
    // a keyword. For "$Name" at position 1 the end is 6, and the text is the 4 characters from
    // index 1.
    const int32_t end = TakeWhile(StatementPos + 1, SqlIdentifierChars);
    LastTokenType = sqltReference;
    LastTokenString = StatementText.substr(StatementPos, end - StatementPos - 1);
    StatementPos = end;
  } else if (c == u':' || c == u'?') {
    ReadParameter();
  } else {
    ReadOperator(c);
  }
}

// Reads the longest operator that starts at StatementPos; a character that starts none is reported
// by RaiseCharacter.
void TSqlParser::ReadOperator(char16_t C) {
  const int32_t pos = StatementPos;
  const char16_t next = CharAt(pos + 1);
  for (const TSqlSymbol& s : SingleCharTokens)
    if (s.Char == C) return SetToken(s.Token, pos + 1);
  switch (C) {
    case u'!':
      return next == u'=' ? SetToken(sqltNotEqual, pos + 2) : SetToken(sqltExclamationMark, pos + 1);
    case u'>':
      return next == u'=' ? SetToken(sqltEqualOrGreater, pos + 2) : SetToken(sqltGreater, pos + 1);
    // Both "<>" here and "!=" above give sqltNotEqual, so the grammar has to know only one
    // inequality token.
    case u'<': {
      int32_t end = pos + 1;
      TSqlTokenType type = sqltLess;
      if (CharAt(end) == u'=') {
        type = sqltEqualOrLess;
        ++end;
      }
      if (CharAt(end) == u'>') {
        type = sqltNotEqual;
        ++end;
      }
      return SetToken(type, end);
    }
    case u'|':
      // Concatenation, written "||" or "|", is addition.
      SetToken(sqltPlus, next == u'|' ? pos + 2 : pos + 1);
      // SetToken has stored the source text, "|" or "||"; this overwrites it so that both
      // spellings look the same to whoever reads the token text.
      LastTokenString = u"||";
      return;
    default:
      RaiseCharacter(C);
  }
}

// Takes the number's characters without checking their order; a malformed number is found only
// when ParseNumber or ToInt32 converts the text. The token keeps the text as written, including a
// local decimal separator.
void TSqlParser::ReadNumber() {
  // Zero stands for no local separator, which is why the loop tests it before comparing. With a
  // comma as the separator, "1,5" is read as one number, while in "1, 5" the comma is given back
  // below and goes on to separate list items.
  const char16_t localSeparator = AllowLocalFormats ? SystemDecimalSeparator() : u'\0';
  int32_t end = StatementPos;
  while (!AtEnd(end) && (IsIn(SqlNumberChars, CharAt(end)) || (localSeparator != 0 && CharAt(end) == localSeparator)))
    ++end;
  // A comma right after a number separates it from what follows.
  if (CharAt(end - 1) == u',') --end;
  // An exponent is a letter, an optional sign and digits, as in "1E-3". The sign has to be taken
  // here, or the scanner would end the number and return the minus as an operator.
  if (CharAt(end) == u'E' || CharAt(end) == u'e') {
    ++end;
    if (CharAt(end) == u'+' || CharAt(end) == u'-') ++end;
    while (IsDigit(CharAt(end))) ++end;
  }
  // A number has to end before the next word. In "12ab" scanning stops at "a", and the error names
  // that character instead of letting "ab" pass as a separate identifier, which could be mistaken
  // for a label.
  if (IsIn(SqlIdentifierChars, CharAt(end))) RaiseCharacter(CharAt(end));
  SetToken(sqltNumber, end);
}

// Reads the whole word first and only then looks for a keyword, so "ORDERS" is not taken for
// ORDER. For a keyword just the type changes; LastTokenString keeps the user's spelling, which
// ParseFactorBody uses for TRUE and FALSE.
void TSqlParser::ReadIdentifier() {
  SetToken(sqltIdentifier, TakeWhile(StatementPos + 1, SqlIdentifierChars));
  for (const TSqlKeyword& k : SqlKeywordTable) {
    if (SameAsciiUpper(LastTokenString, k.Text)) {
      LastTokenType = k.Token;
      return;
    }
  }
}

// A doubled delimiter stands for one; "[" names end at "]" or at a lone "[".
void TSqlParser::ReadDelimited(char16_t Open) {
  // For quotes the opening and closing characters are equal. Only the opening one can be doubled,
  // so "]" cannot occur inside a bracketed name, which NameSqlText takes into account.
  const char16_t close = Open == u'[' ? u']' : Open;
  std::u16string text;
  int32_t pos = StatementPos + 1;
  for (;;) {
    if (AtEnd(pos)) {
      // Moves the error position from the opening delimiter to the last character of the text,
      // where the closing one was still being looked for. LastTokenRow, LastTokenColumn and
      // CurrentStatementLine all read this position, so it is set before the throw.
      LastTokenPos = static_cast<int32_t>(StatementText.size());
      throw ECvxSqlUnexpectedToken(56, LastTokenRow(), LastTokenColumn(), std::u16string(1, close),
                                   CurrentStatementLine(), EndOfStatementText);
    }
    const char16_t c = CharAt(pos++);
    // pos already points behind c, so CharAt(pos) is the following character. 'it''s' gives it's:
    // the first inner quote finds a second one, adds one quote and steps over the other. The test
    // has to come before the one for the end, or the text would stop at "it".
    if (c == Open && CharAt(pos) == Open) {
      text += c;
      ++pos;
    } else if (c == Open || c == close) {
      break;
    } else {
      text += c;
    }
  }
  // Only single quotes make a string; double quotes and brackets make a name. Neither passes
  // through the keyword search, so [Order] can name a column although ORDER is a keyword.
  LastTokenType = Open == u'\'' ? sqltString : sqltReference;
  LastTokenString = std::move(text);
  StatementPos = pos;
}

// ":name" outside ODBC mode; "?" in ODBC mode, named by its count.
void TSqlParser::ReadParameter() {
  const char16_t c = CharAt(StatementPos);
  if (c == u'?') {
    if (!IsOdbcCompatible) RaiseCharacter(c);
    // The count gives successive "?" marks the names Param1, Param2 and so on. Saved positions
    // include it, because a "?" read again after going back must receive the same name as before.
    ++ParameterCount;
    LastTokenType = sqltParameter;
    LastTokenString = kqFormat(u"Param%d", {ParameterCount});
    ++StatementPos;
    return;
  }
  const char16_t first = CharAt(StatementPos + 1);
  if (IsOdbcCompatible) RaiseCharacter(c);
  // The error names the character after the colon, or the colon itself when the text ends there.
  if (!IsIn(SqlIdentifierStartChars, first)) RaiseCharacter(first != 0 ? first : c);
  // Starts two characters on, since the colon and the first letter are already checked. The colon
  // is left out of the token text: ":abc" gives "abc".
  const int32_t end = TakeWhile(StatementPos + 2, SqlIdentifierChars);
  LastTokenType = sqltParameter;
  LastTokenString = StatementText.substr(StatementPos, end - StatementPos - 1);
  StatementPos = end;
}

// Reports a character that fits no token. Row and column are those of the token being read, so for
// a number with letters attached they point to its first digit.
void TSqlParser::RaiseCharacter(char16_t C) const {
  throw ESqlParser(45, LastTokenRow(), LastTokenColumn(), std::u16string(1, C), CurrentStatementLine());
}

// There is one slot only, and a second call overwrites it. Use it for a short look ahead in which
// no grammar rule runs; where rules run in between, take a TScanPosition from CurrentPosition
// instead.
void TSqlParser::SavePosition() {
  SavedStatementPos = StatementPos;
  SavedParameterCount = ParameterCount;
  SavedLastTokenType = LastTokenType;
  SavedLastTokenString = LastTokenString;
  SavedLastTokenPos = LastTokenPos;
}

// Brings back the token along with the position, so nothing has to be scanned again and parsing
// continues as if the look ahead had not happened.
void TSqlParser::RestorePosition() {
  StatementPos = SavedStatementPos;
  ParameterCount = SavedParameterCount;
  LastTokenType = SavedLastTokenType;
  LastTokenString = SavedLastTokenString;
  LastTokenPos = SavedLastTokenPos;
}

// Checks before it moves on, so an error still points to the token that did not fit.
void TSqlParser::Expect(TSqlTokenType Token) {
  CheckToken(Token);
  NextToken();
}

void TSqlParser::CheckToken(TSqlTokenType Token) const {
  if (LastTokenType != Token) RaiseUnexpected(Token);
}

// Accepts plain words, delimited names and strings, but no keywords, which have token types of
// their own. It does not move on: the caller still needs LastTokenString.
void TSqlParser::ExpectName() const {
  if (LastTokenType != sqltIdentifier && LastTokenType != sqltReference && LastTokenType != sqltString)
    RaiseUnexpected(sqltReference);
}

// Counts the line feeds before the token, so "\r\n" counts as one line break.
int32_t TSqlParser::LastTokenRow() const {
  const auto before = std::u16string_view(StatementText).substr(0, LastTokenPos - 1);
  return 1 + static_cast<int32_t>(std::count(before.begin(), before.end(), LF));
}

// The 1-based column within the line. In "ab\ncd" the token "cd" is at position 4 and the line
// feed at index 2, which gives 4 - 2 - 1 = 1. Without a line feed before it, the position is the
// column.
int32_t TSqlParser::LastTokenColumn() const {
  const size_t lf = std::u16string_view(StatementText).substr(0, LastTokenPos - 1).rfind(LF);
  return lf == std::u16string_view::npos ? LastTokenPos : LastTokenPos - static_cast<int32_t>(lf) - 1;
}

namespace {

bool IsWordChar(char16_t C) { return SqlIdentifierChars.find(C) != std::u16string_view::npos; }

// The end (0-based, exclusive) of the token that starts at Pos: a quoted
// text to its closing quote (doubled quotes stay inside), else a word.
size_t SecretTokenEnd(std::u16string_view Text, size_t Pos) {
  const char16_t Open = Text[Pos];
  if (Open != u'\'' && Open != u'"' && Open != u'[') {
    while (Pos < Text.size() && !IsIn(SqlWhitespaceChars, Text[Pos]) && Text[Pos] != u'(' && Text[Pos] != u';') ++Pos;
    return Pos;
  }
  const char16_t Close = Open == u'[' ? u']' : Open;
  // Starts behind the opening quote and steps over a doubled closing quote as a pair, so that
  // 'a''b' ends after the last quote and not after the second. An unclosed text reaches to the end
  // of the string.
  for (++Pos; Pos < Text.size(); ++Pos) {
    if (Text[Pos] != Close) continue;
    if (Pos + 1 < Text.size() && Text[Pos + 1] == Close) {
      ++Pos;
      continue;
    }
    return Pos + 1;
  }
  return Pos;
}

}  // namespace

// Works on the raw text and not on tokens, since it is also called while an error is being raised
// in the middle of a token. It replaces characters one for one, which keeps length and line breaks
// as they are; row, column and position found in StatementText therefore apply to the result too.
std::u16string TSqlParser::MaskedStatementText() const {
  std::u16string Text = StatementText;
  constexpr std::u16string_view Keyword = u"PASSWORD";
  for (size_t At = 0; At + Keyword.size() <= Text.size(); ++At) {
    if (!SameAsciiUpper(std::u16string_view(Text).substr(At, Keyword.size()), Keyword)) continue;
    // Only the whole word counts: "PASSWORD1" or "MyPassword" is part of a longer name and is
    // passed over.
    if ((At > 0 && IsWordChar(Text[At - 1])) ||
        (At + Keyword.size() < Text.size() && IsWordChar(Text[At + Keyword.size()])))
      continue;
    size_t Pos = At + Keyword.size();
    while (Pos < Text.size() && IsIn(SqlWhitespaceChars, Text[Pos])) ++Pos;
    if (Pos == Text.size()) break;
    const size_t End = SecretTokenEnd(Text, Pos);
    // Line breaks stay, because CurrentStatementLine cuts its line out of the masked text at the
    // same places.
    for (; Pos < End; ++Pos)
      if (Text[Pos] != CR && Text[Pos] != LF) Text[Pos] = u'*';
    // The loop adds one, so the search continues at End. End lies behind the keyword in any case,
    // so the loop moves forward.
    At = End - 1;
  }
  return Text;
}

// Tells whether the last token is masked by comparing the one character at its start in both
// texts. At the end of the statement the index equals the text length, and the first condition
// keeps it from being used.
std::u16string TSqlParser::VisibleTokenString() const {
  const size_t Pos = static_cast<size_t>(LastTokenPos - 1);
  if (Pos < StatementText.size() && MaskedStatementText()[Pos] != StatementText[Pos]) return u"***";
  return LastTokenString;
}

std::u16string TSqlParser::CurrentStatementLine() const {
  const std::u16string Text = MaskedStatementText();
  // The 1-based start of the token's line: for "d" in "ab\ncd" position 5 and column 2 give 4. The
  // end is then searched from the token onward, so the line feed before the line is not found by
  // mistake.
  const int32_t start = LastTokenPos - LastTokenColumn() + 1;
  const size_t end = Text.find_first_of(u"\r\n", std::max(LastTokenPos, start) - 1);
  std::u16string line = Text.substr(start - 1, end == std::u16string::npos ? end : end - (start - 1));
  if (!line.empty() && line.back() == CR) line.pop_back();
  return line;
}

// Runs through both tables without stopping early in the second, so a text there replaces a
// keyword found in the first. A token in neither table gives an empty string.
std::u16string TSqlParser::TokenText(TSqlTokenType Token) {
  std::u16string text;
  for (const TSqlKeyword& k : SqlKeywordTable) {
    if (k.Token == Token) {
      text = k.Text;
      break;
    }
  }
  for (const TSqlTokenText& t : SqlTokenTextTable)
    if (t.Token == Token) text = t.Text;
  return text;
}

// Writes a name so that the scanner reads it back as one token: Name stays as it is, while Order
// becomes [Order] because it is a keyword and my name becomes [my name] because of the space.
std::u16string TSqlParser::NameSqlText(const std::u16string& Name) {
  bool Plain = !Name.empty() && IsIn(SqlIdentifierStartChars, Name[0]);
  for (char16_t C : Name) Plain = Plain && IsIn(SqlIdentifierChars, C);
  for (const TSqlKeyword& k : SqlKeywordTable) Plain = Plain && !SameAsciiUpper(Name, k.Text);
  if (Plain) return Name;
  // Brackets cannot hold a name that contains brackets, since "]" ends it and has no doubled form.
  // Such names go into double quotes, where an inner quote is doubled: a]b becomes "a]b".
  if (Name.find_first_of(u"[]") == std::u16string::npos) return u"[" + Name + u"]";
  std::u16string Text = u"\"";
  for (char16_t C : Name) Text += C == u'"' ? u"\"\"" : std::u16string(1, C);
  return Text + u"\"";
}

// Returns sqlNone for an unknown word, which callers use as the test for "not a type name".
TCvxSqlType TSqlParser::FindSqlType(std::u16string_view Name) {
  for (const TSqlDataTypeName& t : SqlDataTypeTable)
    if (SameAsciiUpper(Name, t.Name)) return t.SqlType;
  return sqlNone;
}

std::u16string TSqlParser::GetSqlTypeName(TCvxSqlType SqlType) {
  for (const TSqlDataTypeName& t : SqlDataTypeTable)
    if (t.SqlType == SqlType) return std::u16string(t.Name);
  return u"";
}

// The type is the index into SqlColumnTypes, so the enumeration and the table have to change
// together. at() throws std::out_of_range for a value beyond the table.
TCvxColumnType TSqlParser::GetCvxType(TCvxSqlType SqlType) { return SqlColumnTypes.at(SqlType); }

// Method is written only on success; on false the caller's value stands.
bool TSqlParser::FindSqlEncryption(std::u16string_view Name, TCvxEncryptionMethod& Method) {
  for (const TSqlEncryptionName& e : SqlEncryptionNameTable) {
    if (CompareIdentifiers(Name, e.Name) == 0) {
      Method = e.Method;
      return true;
    }
  }
  return false;
}

// Names the token that was wanted and the one found at the current position. It has to be called
// before NextToken moves past the offending token.
void TSqlParser::RaiseUnexpected(TSqlTokenType Token) const {
  throw ECvxSqlUnexpectedToken(56, LastTokenRow(), LastTokenColumn(), TokenText(Token), CurrentStatementLine(),
                               VisibleTokenString());
}

void TSqlParser::RaiseSyntaxError() const {
  throw ESqlParser(25, LastTokenRow(), LastTokenColumn(), VisibleTokenString(), CurrentStatementLine());
}

void TSqlParser::RaiseUnknownIdentifier(const std::u16string& Name) const {
  throw ESqlParser(50, LastTokenRow(), LastTokenColumn(), Name, CurrentStatementLine());
}

// Takes the place of the error from the caller and not from the current token, unlike the other
// raising methods.
void TSqlParser::RaiseParseError(int16_t Code, int32_t Row, int32_t Column, const std::u16string& Desc,
                                 const std::u16string& Line) {
  throw ESqlParser(Code, Row, Column, Desc, Line);
}

// ---- Grammar ----

using CvxData::TCvxDataType;

namespace {

// The function-call syntax over this parser's rules.
class TParserCallReader : public TSqlFunctionCallReader {
 public:
  // Lets the function-call reader use the expression, condition and type rules of this parser.
  // Both work on the same TSqlParser and thus on the same token state, so the reader can be made
  // on the spot and dropped after one call.
  explicit TParserCallReader(TSqlParser& Parser) : TSqlFunctionCallReader(Parser) {}

 protected:
  std::unique_ptr<TCvxExpression> ReadExpression() override { return FParser.ParseExpression(); }
  std::unique_ptr<TCvxSearchCondition> ReadSearchCondition() override { return FParser.ParseSearchCondition(); }
  std::unique_ptr<ICvxSqlDataTypeNode> ReadDataType() override { return FParser.ParseDataType(); }
};

// The tokens that can begin a join. OUTER is not among them because it is accepted only after
// FULL, LEFT or RIGHT.
bool IsJoinStart(TSqlTokenType Token) {
  return Token == sqltCross || Token == sqltFull || Token == sqltInner || Token == sqltJoin || Token == sqltLeft ||
         Token == sqltRight;
}

// Has to be kept in step with ComparisonOf, whose default branch returns tcoHas: an operator added
// here alone would silently be treated as HAS.
bool IsComparison(TSqlTokenType Token) {
  switch (Token) {
    case sqltEqual:
    case sqltNotEqual:
    case sqltLess:
    case sqltEqualOrLess:
    case sqltGreater:
    case sqltEqualOrGreater:
    case sqltLike:
    case sqltHas: return true;
    default: return false;
  }
}

TCvxComparisonOperator ComparisonOf(TSqlTokenType Token) {
  switch (Token) {
    case sqltEqual: return tcoEqual;
    case sqltNotEqual: return tcoUnequal;
    case sqltLess: return tcoLess;
    case sqltEqualOrLess: return tcoLessOrEqual;
    case sqltGreater: return tcoGreater;
    case sqltEqualOrGreater: return tcoGreaterOrEqual;
    case sqltLike: return tcoLike;
    default: return tcoHas;
  }
}

// A decimal text that fits a 32-bit integer.
bool ToInt32(const std::u16string& Text, int32_t& Value) {
  const std::string Ascii = Utf16ToUtf8(Text);
  const char* End = Ascii.data() + Ascii.size();
  // from_chars takes no leading plus or white space, and the test of ptr demands that the whole
  // text was used. Value may change even when the result is false: "12.5" stores 12 and stops at
  // the dot, whereas "3000000000" is out of range and stores nothing.
  const auto Result = std::from_chars(Ascii.data(), End, Value);
  return !Ascii.empty() && Result.ec == std::errc() && Result.ptr == End;
}

}  // namespace

// Returns a complete copy of the scan state that the caller holds itself, so attempts can be
// nested without overwriting each other, unlike the single slot of SavePosition. The order of the
// values must match the members of TScanPosition.
TSqlParser::TScanPosition TSqlParser::CurrentPosition() const {
  return {StatementPos, LastTokenType, LastTokenString, LastTokenPos, ParameterCount};
}

// The nesting depth is not part of the position. It needs no restoring, as the guards of an
// abandoned attempt count back when they are destroyed.
void TSqlParser::GotoPosition(const TScanPosition& Position) {
  StatementPos = Position.StatementPos;
  ParameterCount = Position.ParameterCount;
  LastTokenType = Position.TokenType;
  LastTokenString = Position.TokenString;
  LastTokenPos = Position.TokenPos;
}

bool TSqlParser::IsName() const {
  return LastTokenType == sqltIdentifier || LastTokenType == sqltReference || LastTokenType == sqltString;
}

// Loads the first token, which the grammar rules expect to find on entry.
void TSqlParser::InitParsing(ICvxSqlCatalog* ACatalog) {
  Catalog = ACatalog;
  StatementPos = 1;
  NextToken();
}

std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseFirstStatement(ICvxSqlCatalog* ACatalog) {
  InitParsing(ACatalog);
  return ParseOneStatement();
}

// Meant to be called repeatedly after ParseFirstStatement until it returns null. The previous call
// has already stepped over the semicolon, so a semicolon at the very end of the text leads to null
// and not to an error.
std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseNextStatement(ICvxSqlCatalog* ACatalog) {
  Catalog = ACatalog;
  if (LastTokenType == sqltEndOfStatement) return nullptr;
  return ParseOneStatement();
}

// A statement has to be followed by a semicolon or the end of the text; anything else is reported
// as unexpected. An empty statement is an error too, because ParseStatement then falls through to
// ParseQuery, which asks for SELECT.
std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseOneStatement() {
  auto Statement = ParseStatement();
  if (LastTokenType == sqltSemicolon)
    NextToken();
  else
    ParseEnd();
  return Statement;
}

// Does not check what comes after the condition; ParseEnd is the call that insists on the end of
// the text.
std::unique_ptr<TCvxSearchCondition> TSqlParser::ParseCondition(ICvxSqlCatalog* ACatalog) {
  InitParsing(ACatalog);
  return ParseSearchCondition();
}

void TSqlParser::ParseEnd() {
  if (LastTokenType != sqltEndOfStatement) RaiseUnexpected(sqltEndOfStatement);
}

// Reads a single factor from the start of the text, which can be a literal, sign and all, a
// function call or an expression in brackets. It sets no catalog and does not look at what
// follows.
std::unique_ptr<TCvxFactor> TSqlParser::ParseParameter() {
  StatementPos = 1;
  NextToken();
  return ParseFactor();
}

// Chooses by the first token. ALTER TABLE is consumed here, while the other rules still find their
// own keyword as the current token and skip it themselves.
std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseStatement() {
  switch (LastTokenType) {
    case sqltAlter:
      NextToken();
      Expect(sqltTable);
      return ParseAlterTable();
    case sqltCreate: return ParseCreate();
    case sqltDelete: return ParseDelete();
    case sqltDrop: return ParseDrop();
    case sqltInsert: return ParseInsert();
    case sqltUpdate: return ParseUpdate();
    default: return ParseQuery();
  }
}

// ---- Nesting and lists ----

namespace {

// Deep enough for any statement a person or program writes, shallow enough
// for the stack of a sanitizer build.
constexpr int32_t kMaxNesting = 1000;

}  // namespace

// Counts one level of recursion for as long as it lives, so a deeply nested text ends in a syntax
// error and not in a stack overflow. Several rules count for one pair of brackets: in an
// expression ParseExpression, ParseTerm and ParseFactor each take a level, so a limit of 1000
// allows some 333 nested pairs.
class TSqlParser::TNestingGuard {
 public:
  explicit TNestingGuard(TSqlParser& Parser) : FParser(Parser) {
    if (++FParser.FNesting > kMaxNesting) {
      // When a constructor throws, the destructor does not run, so the level has to be given back
      // here.
      --FParser.FNesting;
      FParser.RaiseSyntaxError();
    }
  }
  ~TNestingGuard() { --FParser.FNesting; }
  // A copy would count down a second time for the same level.
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

 private:
  TSqlParser& FParser;
};

// For loops that run until a closing token. NextToken stays at the end of the text, so without
// this check an unclosed list would be read there forever.
void TSqlParser::CheckListGoesOn(TSqlTokenType Close) const {
  if (LastTokenType == sqltEndOfStatement || LastTokenType == sqltSemicolon) RaiseUnexpected(Close);
}

// ---- Queries ----

bool TSqlParser::NextListItem() {
  if (LastTokenType != sqltComma) return false;
  NextToken();
  if (LastTokenType == sqltComma) NextToken();
  return true;
}

// ORDER BY is read here and not in ParseTableExpression, so after a UNION it sorts the combined
// result. It also means that a query in brackets inside a table expression cannot have its own
// ORDER BY, while a sub-query, which is read through this method, can.
std::unique_ptr<TCvxSqlQuery> TSqlParser::ParseQuery() {
  auto Query = std::make_unique<TCvxSqlQuery>(Catalog, ParseTableExpression(), nullptr);
  if (LastTokenType != sqltOrder) return Query;
  NextToken();
  Expect(sqltBy);
  if (LastTokenType == sqltComma) NextToken();
  do {
    Query->SortOrder().Add(ParseSortSpecification());
  } while (NextListItem());
  return Query;
}

// Handles UNION and EXCEPT. INTERSECT binds tighter because ParseTableTerm takes it before control
// returns here: in "A UNION B INTERSECT C" the right side is "B INTERSECT C". The remaining chain
// is read by recursion and so nests to the right.
std::unique_ptr<ICvxSqlTableExpression> TSqlParser::ParseTableExpression() {
  const TNestingGuard Nesting(*this);
  auto Expression = std::make_unique<TCvxSqlTableExpression>(ParseTableTerm());
  if (LastTokenType != sqltUnion && LastTokenType != sqltExcept) return Expression;
  Expression->IsUnion = LastTokenType == sqltUnion;
  NextToken();
  if (LastTokenType == sqltAll) {
    Expression->WithDuplicates = true;
    NextToken();
  }
  if (LastTokenType == sqltCorresponding) {
    NextToken();
    // The list is created even without BY and then stays empty, which sets CORRESPONDING alone
    // apart from no CORRESPONDING at all.
    Expression->AddCorrespondingFields();
    if (LastTokenType == sqltBy) {
      NextToken();
      *Expression->CorrespondingFields() = ParseNameList();
    }
  }
  Expression->SetTableExpression(ParseTableExpression());
  return Expression;
}

std::unique_ptr<TCvxSqlTableTerm> TSqlParser::ParseTableTerm() {
  const TNestingGuard Nesting(*this);
  auto Term = std::make_unique<TCvxSqlTableTerm>(ParseTablePrimitive());
  if (LastTokenType != sqltIntersect) return Term;
  NextToken();
  if (LastTokenType == sqltAll) {
    Term->SetWithDuplicates(true);
    NextToken();
  }
  if (LastTokenType == sqltCorresponding) {
    NextToken();
    Term->AddCorrespondingFields();
    if (LastTokenType == sqltBy) {
      NextToken();
      *Term->CorrespondingFields() = ParseNameList();
    }
  }
  Term->SetTableTerm(ParseTableTerm());
  return Term;
}

// The three basic forms are a table expression in brackets, TABLE with a name, and SELECT. A text
// that starts no known statement also ends up here, which is why the error then asks for SELECT.
std::unique_ptr<TCvxSqlTablePrimitive> TSqlParser::ParseTablePrimitive() {
  if (LastTokenType == sqltLeftParenthesis) {
    NextToken();
    auto Primitive = std::make_unique<TCvxSqlTableSimplePrimitive>(u"");
    Primitive->SetTableExpression(ParseTableExpression());
    Expect(sqltRightParenthesis);
    return Primitive;
  }
  if (LastTokenType == sqltTable) {
    NextToken();
    auto Primitive = std::make_unique<TCvxSqlTableSimplePrimitive>(LastTokenString);
    NextToken();
    return Primitive;
  }
  if (LastTokenType != sqltSelect) RaiseUnexpected(sqltSelect);
  return ParseSelectBlock();
}

// Reads the clauses in their fixed order, TOP before DISTINCT and GROUP BY before HAVING. A clause
// out of order is left unread and shows up as an unexpected token in the caller. FROM is
// mandatory.
std::unique_ptr<TCvxSqlSelectExpression> TSqlParser::ParseSelectBlock() {
  auto Block = std::make_unique<TCvxSqlSelectExpression>(Catalog);
  NextToken();
  if (LastTokenType == sqltTop) ParseTopCount(*Block);
  if (LastTokenType == sqltDistinct) {
    Block->IsDistinct = true;
    NextToken();
  }
  if (LastTokenType == sqltAsterisk) {
    // An element with neither table name nor expression stands for "*". As FROM is expected right
    // after it, a bare "*" has to be the whole list; "T.*" can stand among other items, since
    // ParseSelectItem reads it.
    Block->AddSelectElement(std::make_unique<TCvxSqlSelectElement>(u"", nullptr));
    NextToken();
  } else {
    if (LastTokenType == sqltComma) NextToken();
    do {
      ParseSelectItem(*Block);
    } while (NextListItem());
  }
  Expect(sqltFrom);
  if (LastTokenType == sqltComma) NextToken();
  do {
    Block->TableReferenceList().Add(ParseTableReference());
  } while (NextListItem());
  if (LastTokenType == sqltWhere) {
    NextToken();
    Block->SetSearchCondition(ParseSearchCondition());
  }
  if (LastTokenType == sqltGroup) {
    NextToken();
    Expect(sqltBy);
    if (LastTokenType == sqltComma) NextToken();
    do {
      Block->AddGroupByExpression(ParseExpression());
    } while (NextListItem());
  }
  if (LastTokenType == sqltHaving) {
    NextToken();
    Block->SetHavingCondition(ParseSearchCondition());
  }
  return Block;
}

void TSqlParser::ParseTopCount(TCvxSqlSelectExpression& Block) {
  NextToken();
  CheckToken(sqltNumber);
  // The count is stored straight in the block. A number that is no 32-bit integer, such as 2.5, is
  // a syntax error.
  if (!ToInt32(LastTokenString, Block.TopCount)) RaiseSyntaxError();
  NextToken();
}

void TSqlParser::ParseSelectItem(TCvxSqlSelectExpression& Block) {
  std::unique_ptr<TCvxSqlSelectElement> Element;
  if (IsName()) {
    // "T.*" and a column "T.C" differ only in the third token, so up to three tokens are read
    // ahead. No other rule runs before the position is restored, so the single slot is enough.
    SavePosition();
    const std::u16string TableName = LastTokenString;
    NextToken();
    if (LastTokenType == sqltDot) {
      NextToken();
      if (LastTokenType == sqltAsterisk) {
        NextToken();
        Element = std::make_unique<TCvxSqlSelectElement>(TableName, nullptr);
      }
    }
    if (!Element) RestorePosition();
  }
  if (!Element) Element = std::make_unique<TCvxSqlSelectElement>(u"", ParseExpression());
  // The raw pointer is taken before the move, which empties Element. The label is read only
  // afterwards, because it follows the item in the text, and has to be linked to the element
  // already handed over.
  const TCvxSqlSelectElement* Added = Element.get();
  Block.AddSelectElement(std::move(Element));
  Block.AddLabelForSelectElement(ParseLabel(), Added);
}

// Returns an empty string when there is no label. After AS a string is accepted as well; without
// AS only a word or a delimited name is, and a keyword such as FROM ends the item.
std::u16string TSqlParser::ParseLabel() {
  if (LastTokenType == sqltAs) {
    NextToken();
    return ParseQualifiedName();
  }
  if (LastTokenType != sqltIdentifier && LastTokenType != sqltReference) return {};
  return ParseQualifiedName();
}

// Joins the parts with dots into one string and drops the delimiters, so [a].[b] gives a.b.
std::u16string TSqlParser::ParseQualifiedName() {
  ExpectName();
  std::u16string Name = LastTokenString;
  NextToken();
  while (LastTokenType == sqltDot) {
    NextToken();
    if (!IsName()) RaiseUnexpected(sqltIdentifier);
    Name += u"." + LastTokenString;
    NextToken();
  }
  return Name;
}

// Takes exactly one token and leaves a following dot alone. ParseUpdateIndex and ParseDrop depend
// on this, as there the dot separates the table from the index. A name with dots or a path has to
// be delimited.
std::u16string TSqlParser::ParseTableName() {
  if (!IsName()) RaiseUnexpected(sqltIdentifier);
  std::u16string Name = LastTokenString;
  NextToken();
  return Name;
}

// Reads a table with an optional alias, or a reference in brackets, and then the joins that
// follow. Join keywords have their own token types, so JOIN after a table name is not mistaken for
// an alias.
std::unique_ptr<TCvxSqlTableReference> TSqlParser::ParseTableReference() {
  const TNestingGuard Nesting(*this);
  std::unique_ptr<TCvxSqlTableReference> Reference;
  if (LastTokenType == sqltLeftParenthesis) {
    NextToken();
    Reference = ParseTableReference();
    if (LastTokenType != sqltRightParenthesis) RaiseUnexpected(sqltRightParenthesis);
    NextToken();
  } else {
    Reference = std::make_unique<TCvxSqlTableReference>(ParseTableName());
    if (LastTokenType == sqltAs) NextToken();
    if (IsName()) Reference->TableAlias = ParseQualifiedName();
  }
  return ParseJoins(std::move(Reference));
}

// Builds the tree to the left: "A JOIN B ON x JOIN C ON y" becomes (A, B), C. The right side is
// read by ParseTableReference, which takes further joins before this one's ON, so "A JOIN B JOIN C
// ON y ON x" becomes A, (B, C).
std::unique_ptr<TCvxSqlTableReference> TSqlParser::ParseJoins(std::unique_ptr<TCvxSqlTableReference> Left) {
  // Each join nests the tree built so far one level deeper.
  std::vector<std::unique_ptr<TNestingGuard>> Depth;
  while (IsJoinStart(LastTokenType)) {
    // The guards are collected in a vector to live until the method returns; a guard local to the
    // loop would be released after each join although the tree keeps growing.
    Depth.push_back(std::make_unique<TNestingGuard>(*this));
    TCvxJoinType JoinType = tjtInnerJoin;
    switch (LastTokenType) {
      case sqltCross: JoinType = tjtCrossJoin; break;
      case sqltFull: JoinType = tjtFullOuterJoin; break;
      case sqltLeft: JoinType = tjtLeftOuterJoin; break;
      case sqltRight: JoinType = tjtRightOuterJoin; break;
      default: break;
    }
    // A plain JOIN is an inner join and has no word in front of it to skip.
    if (LastTokenType != sqltJoin) NextToken();
    if ((JoinType == tjtFullOuterJoin || JoinType == tjtLeftOuterJoin || JoinType == tjtRightOuterJoin) &&
        LastTokenType == sqltOuter)
      NextToken();
    Expect(sqltJoin);
    auto Join = std::make_unique<TCvxSqlTableReference>(u"");
    Join->IsJoinedTable = true;
    Join->JoinType = JoinType;
    // Left is moved into the new node and is empty until the node takes its place at the end of
    // the round.
    Join->SetTableReferenceLeft(std::move(Left));
    Join->SetTableReferenceRight(ParseTableReference());
    // A cross join has no condition, so an ON after it is left for an enclosing join.
    if (JoinType != tjtCrossJoin) {
      Expect(sqltOn);
      Join->JoinCondition = ParseSearchCondition();
      Join->JoinCondition->Optimize();
    }
    Left = std::move(Join);
  }
  return Left;
}

// The item is kept as text whether it is a name or a column number, and "T.C" is joined into one
// string. Ascending is the default, so ASC changes nothing and is just skipped.
std::unique_ptr<TCvxSqlSortSpecification> TSqlParser::ParseSortSpecification() {
  CheckListGoesOn(sqltIdentifier);
  auto Item = std::make_unique<TCvxSqlSortSpecification>(LastTokenString, true);
  NextToken();
  if (LastTokenType == sqltDot) {
    NextToken();
    Item->ColumnNameOrIdx += u"." + LastTokenString;
    NextToken();
  }
  if (LastTokenType == sqltDesc) {
    Item->Asc = false;
    NextToken();
  }
  if (LastTokenType == sqltAsc) NextToken();
  return Item;
}

// A table prefix is dropped: "(A.X, Y)" gives X and Y. No surplus commas are accepted here, unlike
// in lists read with NextListItem.
std::vector<std::u16string> TSqlParser::ParseNameList() {
  std::vector<std::u16string> Names;
  Expect(sqltLeftParenthesis);
  for (;;) {
    ExpectName();
    std::u16string Name = LastTokenString;
    NextToken();
    if (LastTokenType == sqltDot) {
      NextToken();
      Name = LastTokenString;
      NextToken();
    }
    Names.push_back(Name);
    if (LastTokenType != sqltComma) break;
    NextToken();
  }
  Expect(sqltRightParenthesis);
  return Names;
}

// ---- Search conditions ----

std::unique_ptr<TCvxSearchCondition> TSqlParser::ParseSearchCondition() {
  // OR is the weakest operator. Each side is a ParseBooleanTerm, which has already taken its ANDs,
  // so "a OR b AND c" is held as a OR (b AND c). A long chain recurses once per OR, and the guard
  // counts each of these.
  const TNestingGuard Nesting(*this);
  auto Condition = TCvxSearchCondition::CreateSimple(ParseBooleanTerm());
  if (LastTokenType == sqltOr) {
    NextToken();
    Condition->SetSearchCondition(ParseSearchCondition());
  }
  return Condition;
}

std::unique_ptr<TCvxBooleanTerm> TSqlParser::ParseBooleanTerm() {
  const TNestingGuard Nesting(*this);
  auto Term = TCvxBooleanTerm::CreateSimple(ParseBooleanFactor());
  if (LastTokenType == sqltAnd) {
    NextToken();
    Term->SetBooleanTerm(ParseBooleanTerm());
  }
  return Term;
}

// Reads an optional NOT and then one condition. NOT applies to this factor alone: in "NOT a = 1
// AND b = 2" it does not reach the second comparison.
std::unique_ptr<TCvxBooleanFactor> TSqlParser::ParseBooleanFactor() {
  bool IsNot = false;
  if (LastTokenType == sqltNot) {
    IsNot = true;
    NextToken();
  }
  if (LastTokenType == sqltLeftParenthesis) {
    // A bracketed condition, else a predicate whose left operand starts
    // with a bracket. The position is kept here, since the attempt may save
    // positions of its own.
    const TScanPosition Start = CurrentPosition();
    // In "(a + b) * 2 > 5" the attempt reads a + b as a condition, finds ")" instead of an
    // operator and throws; the text is then read again from the bracket as a predicate. In "(a =
    // 1)" the attempt succeeds.
    try {
      NextToken();
      auto Inner = ParseSearchCondition();
      Expect(sqltRightParenthesis);
      return TCvxBooleanFactor::CreateSearchCondition(std::move(Inner), IsNot);
    } catch (const std::exception&) {
      // The error of the attempt is dropped. If the second reading fails too, it is that error the
      // user sees. Going back also resets the parameter count, so "?" marks inside the bracket are
      // not counted twice.
      GotoPosition(Start);
    }
  }
  if (LastTokenType == sqltContains) return ParseContains(IsNot);
  if (LastTokenType == sqltExists) {
    auto Factor = std::make_unique<TCvxSqlSubQueryComparison>();
    Factor->SetIsNot(IsNot);
    Factor->SetComparisonOperator(tcoExists);
    NextToken();
    CheckToken(sqltLeftParenthesis);
    NextToken();
    Factor->AdoptSubQuery(ParseQuery());
    Expect(sqltRightParenthesis);
    return Factor;
  }
  return ParsePredicate(IsNot);
}

// NOT may stand before the left operand, in which case it comes in as IsNot, or after it as in "a
// NOT LIKE b". The two cancel out, so "NOT a NOT LIKE b" ends up without negation.
std::unique_ptr<TCvxBooleanFactor> TSqlParser::ParsePredicate(bool IsNot) {
  auto Left = ParseExpression();
  if (LastTokenType == sqltNot) {
    IsNot = !IsNot;
    NextToken();
  }
  const TSqlTokenType Operator = LastTokenType;
  // Has to come first, since IN and the comparison operators also begin the simple forms below.
  // Left is passed by reference and moved from only when a sub-query follows; on null it is still
  // held here.
  if (auto SubQuery = ParseSubQueryPredicate(Operator, Left, IsNot)) return SubQuery;
  auto Factor = std::make_unique<TCvxBooleanFactor>();
  Factor->SetIsNot(IsNot);
  Factor->SetExpressionLeft(std::move(Left));
  if (Operator == sqltBetween) {
    // The lower bound goes to SetExpressionRightEx and the upper one to SetExpressionRight.
    // ParseExpression stops at AND, so in "x BETWEEN 1 AND 5 AND y = 2" the first AND is taken
    // here and the second is left to ParseBooleanTerm.
    NextToken();
    Factor->SetComparisonOperator(tcoBetween);
    Factor->SetExpressionRightEx(ParseExpression());
    Expect(sqltAnd);
    Factor->SetExpressionRight(ParseExpression());
  } else if (IsComparison(Operator)) {
    ParseComparison(*Factor, Operator);
  } else if (Operator == sqltIn) {
    ParseInList(*Factor);
  } else if (Operator == sqltIs) {
    NextToken();
    Factor->SetComparisonOperator(tcoIsNull);
    // IS NOT NULL is an operator of its own and does not touch IsNot, so a NOT in front of the
    // predicate still negates it.
    if (LastTokenType == sqltNot) {
      Factor->SetComparisonOperator(tcoIsNotNull);
      NextToken();
    }
    Expect(sqltNull);
  } else {
    RaiseUnexpected(sqltEqual);
  }
  return Factor;
}

void TSqlParser::ParseComparison(TCvxBooleanFactor& Factor, TSqlTokenType Operator) {
  NextToken();
  Factor.SetComparisonOperator(ComparisonOf(Operator));
  Factor.SetExpressionRight(ParseExpression());
  // ESCAPE belongs to LIKE only; after another operator it stays unread and is reported by the
  // caller. The string has to be exactly one UTF-16 unit long.
  if (Operator != sqltLike || LastTokenType != sqltEscape) return;
  NextToken();
  CheckToken(sqltString);
  if (LastTokenString.size() != 1) RaiseSyntaxError();
  Factor.SetLikeEscapeChar(LastTokenString[0]);
  NextToken();
}

void TSqlParser::ParseInList(TCvxBooleanFactor& Factor) {
  NextToken();
  Expect(sqltLeftParenthesis);
  Factor.SetComparisonOperator(tcoIn);
  auto Values = std::make_unique<TCvxSqlValueSet>();
  // The first value is read unconditionally, so an empty list "IN ()" is an error.
  Values->AddExpression(ParseExpression());
  while (LastTokenType == sqltComma) {
    NextToken();
    Values->AddExpression(ParseExpression());
  }
  Expect(sqltRightParenthesis);
  Factor.SetValueSet(std::move(Values));
}

// IN (query) and comparisons with ALL, ANY or SOME; nil (nothing read)
// for every other predicate.
std::unique_ptr<TCvxBooleanFactor> TSqlParser::ParseSubQueryPredicate(TSqlTokenType Operator,
                                                                      std::unique_ptr<TCvxExpression>& Left,
                                                                      bool IsNot) {
  // Decides by looking ahead: IN needs "(" and SELECT, a comparison needs ALL, ANY or SOME. "x IN
  // (1, 2)" fails at the second token and is handed back for ParseInList.
  const bool In = Operator == sqltIn;
  if (!In && !IsComparison(Operator)) return nullptr;
  const TScanPosition Start = CurrentPosition();
  NextToken();
  bool IsAll = false;
  if (In) {
    if (LastTokenType != sqltLeftParenthesis) return RestoreAndGiveUp(Start);
    NextToken();
    if (LastTokenType != sqltSelect) return RestoreAndGiveUp(Start);
  } else {
    if (LastTokenType != sqltAll && LastTokenType != sqltAny && LastTokenType != sqltSome) return RestoreAndGiveUp(Start);
    // ANY and SOME mean the same and are both recorded as not ALL. From here on there is no going
    // back: a missing bracket is an error, since ALL, ANY and SOME start nothing else in this
    // place.
    IsAll = LastTokenType == sqltAll;
    NextToken();
    Expect(sqltLeftParenthesis);
  }
  auto Factor = std::make_unique<TCvxSqlSubQueryComparison>();
  Factor->SetIsNot(IsNot);
  Factor->SetIsAll(IsAll);
  Factor->SetComparisonOperator(In ? tcoIn : ComparisonOf(Operator));
  Factor->SetExpressionLeft(std::move(Left));
  Factor->AdoptSubQuery(ParseQuery());
  Expect(sqltRightParenthesis);
  return Factor;
}

// Lets the caller undo its look ahead and return null in one statement.
std::unique_ptr<TCvxBooleanFactor> TSqlParser::RestoreAndGiveUp(const TScanPosition& Start) {
  GotoPosition(Start);
  return nullptr;
}

// CONTAINS (text IN column, ...): the full-text predicate.
std::unique_ptr<TCvxBooleanFactor> TSqlParser::ParseContains(bool IsNot) {
  auto Factor = std::make_unique<TCvxSqlFulltextPredicate>();
  Factor->SetIsNot(IsNot);
  NextToken();
  Expect(sqltLeftParenthesis);
  // The search text must begin with a parameter or a string literal. It is then read as an
  // expression, so it may continue after that first operand.
  if (LastTokenType != sqltParameter && LastTokenType != sqltString) RaiseUnexpected(sqltString);
  Factor->SetExpressionLeft(ParseExpression());
  Expect(sqltIn);
  std::u16string Table, Column;
  for (;;) {
    // An empty name is the mark for "not restricted": "*" passes both empty, "T.*" passes the
    // table only, and "C" the column only. Both variables are set anew for each entry, so a table
    // name does not carry over to the next one.
    if (LastTokenType == sqltAsterisk) {
      Table.clear();
      Column.clear();
      NextToken();
    } else if (LastTokenType == sqltIdentifier || LastTokenType == sqltString) {
      const std::u16string Name = LastTokenString;
      NextToken();
      if (LastTokenType == sqltDot) {
        NextToken();
        Table = Name;
        Column = LastTokenType == sqltAsterisk ? std::u16string() : LastTokenString;
        NextToken();
      } else {
        Table.clear();
        Column = Name;
      }
    }
    Factor->AddSearchColumn(Table, Column);
    if (LastTokenType != sqltComma) break;
    NextToken();
  }
  Expect(sqltRightParenthesis);
  return Factor;
}

// ---- Expressions ----

std::unique_ptr<TCvxExpression> TSqlParser::ParseExpression() {
  const TNestingGuard Nesting(*this);
  auto Expression = TCvxExpression::CreateSimple(ParseTerm());
  if (LastTokenType != sqltPlus && LastTokenType != sqltMinus) return Expression;
  const bool Minus = LastTokenType == sqltMinus;
  Expression->SetBinaryOperator(Minus ? dboMinus : dboPlus);
  NextToken();
  // For 10 - 4 - 3 the recursion returns 4 - 3, which is turned into 4 + 3, giving 10 - 7 = 3.
  // Left as it was, the tree would compute 10 - 1 = 9.
  auto Rest = ParseExpression();
  // The chain nests to the right; after a minus the rest's operator is
  // inverted so that a - b - c reads a - (b + c).
  if (Minus) Rest->InvertOperation();
  Expression->SetExpression(std::move(Rest));
  return Expression;
}

std::unique_ptr<TCvxTerm> TSqlParser::ParseTerm() {
  const TNestingGuard Nesting(*this);
  auto Term = TCvxTerm::CreateSimple(ParseFactor());
  TCvxDataBinaryOperator Op;
  // These operators share one level of precedence. "%" and MOD come as the same token type,
  // whereas "/" and DIV lead to different operators.
  switch (LastTokenType) {
    case sqltAsterisk: Op = dboMultiply; break;
    case sqltDivisor: Op = dboDivide; break;
    case sqltDiv: Op = dboDiv; break;
    case sqltMod: Op = dboMod; break;
    default: return Term;
  }
  Term->SetOp(Op);
  NextToken();
  Term->SetTerm(ParseTerm());
  return Term;
}

// Takes one sign only. A second one needs brackets, as in -(-5), because ParseFactorBody does not
// accept a sign and "--" starts a comment.
std::unique_ptr<TCvxFactor> TSqlParser::ParseFactor() {
  const TNestingGuard Nesting(*this);
  TSqlFactorSign Sign = sfsNone;
  if (LastTokenType == sqltPlus || LastTokenType == sqltMinus) {
    Sign = LastTokenType == sqltPlus ? sfsPlus : sfsMinus;
    NextToken();
  }
  auto Factor = ParseFactorBody();
  Factor->SetSign(Sign);
  return Factor;
}

// Reads an operand without its sign. A keyword that is not listed here cannot start an operand and
// is reported with an identifier as the expected token.
std::unique_ptr<TCvxFactor> TSqlParser::ParseFactorBody() {
  if (LastTokenType == sqltCase) {
    TParserCallReader Reader(*this);
    return Reader.ReadCase();
  }
  auto Factor = std::make_unique<TCvxSimpleFactor>();
  switch (LastTokenType) {
    case sqltLeftParenthesis:
      NextToken();
      Factor->SetExpression(ParseExpression());
      Expect(sqltRightParenthesis);
      break;
    case sqltTrue:
    case sqltFalse:
      Factor->SetLiteralValue(LastTokenString, TCvxDataType::GetCorvoPLDataType(ctBoolean));
      NextToken();
      break;
    case sqltIdentifier: ParseIdentifierFactor(*Factor); break;
    case sqltReference: ParseColumnReference(*Factor); break;
    case sqltNull: {
      // A null literal still needs a type object. The local value is set up with InitValue before
      // SetNull and given back with DoneValue after the factor has received it.
      const TCvxDataType* Type = TCvxDataType::GetNullType(6);
      TCvxDataValue Value;
      TCvxDataType::InitValue(Value);
      Type->SetNull(Value);
      Factor->SetLiteralValue(Value, Type);
      Type->DoneValue(Value);
      NextToken();
      break;
    }
    case sqltNumber: ParseNumber(*Factor); break;
    case sqltParameter:
      Factor->SetParameterName(LastTokenString);
      NextToken();
      break;
    case sqltString: {
      // The string type follows from the characters: text outside Latin-1 gets the wide type. The
      // length passed on counts UTF-16 units, not bytes.
      const TCvxColumnType Type =
          IsLatin1Text(LastTokenString.data(), static_cast<int32_t>(LastTokenString.size())) ? ctString
                                                                                              : ctWideString;
      Factor->SetLiteralValue(LastTokenString,
                              TCvxDataType::GetApproxStringType(Type, false,
                                                                static_cast<int32_t>(LastTokenString.size()), u"", 6));
      NextToken();
      break;
    }
    default: RaiseUnexpected(sqltIdentifier);
  }
  return Factor;
}

// A word is tried as the prefix of a date or time literal, then as an SQL function, then as a data
// function, and only then as a column. A column that shares one of those names has to be
// delimited: [Date] arrives as sqltReference and goes straight to ParseColumnReference.
void TSqlParser::ParseIdentifierFactor(TCvxSimpleFactor& Factor) {
  const TCvxSqlType SqlType = FindSqlType(LastTokenString);
  if (SqlType == sqlTime || SqlType == sqlDate || SqlType == sqlTimeStamp) {
    NextToken();
    CheckToken(sqltString);
    Factor.SetLiteralValue(LastTokenString, TCvxDataType::GetCorvoPLDataType(GetCvxType(SqlType)));
    NextToken();
    return;
  }
  TParserCallReader Reader(*this);
  if (FindSqlFunction(LastTokenString) != sftNone) return Factor.SetSqlFunction(Reader.ReadSqlFunction());
  const TCvxDataFunc* DataFunc = nullptr;
  if (TCvxDataFunc::FindDataFunc(LastTokenString, DataFunc)) return Factor.SetSqlFunction(Reader.ReadDataFunction(DataFunc));
  ParseColumnReference(Factor);
}

void TSqlParser::ParseColumnReference(TCvxSimpleFactor& Factor) {
  std::u16string Name = LastTokenString;
  NextToken();
  if (LastTokenType == sqltDot) {
    NextToken();
    ExpectName();
    // A table may be named by its data file: [C:\Data\Jokes.dat].Text.
    const size_t Separator = Name.find_last_of(u"\\:");
    // Only a name followed by a dot is treated as a possible file path. For
    // [C:\Data\Jokes.dat].Text this leaves "Jokes.dat", the next line cuts the last four
    // characters, and the column name becomes "Jokes.Text".
    if (Separator != std::u16string::npos) Name.erase(0, Separator + 1);
    if (Name.find(CvxFileExt(TCvxFileKind::Table, 5)) != std::u16string::npos) Name.resize(Name.size() >= 4 ? Name.size() - 4 : 0);
    Name += u"." + LastTokenString;
    NextToken();
  }
  Factor.SetColumnName(Name);
}

void TSqlParser::ParseNumber(TCvxSimpleFactor& Factor) {
  std::u16string Text = LastTokenString;
  // The scanner kept the local separator in the text; it is replaced with a dot before the text is
  // converted.
  if (AllowLocalFormats) std::replace(Text.begin(), Text.end(), SystemDecimalSeparator(), u'.');
  TCvxDataValue Value;
  TCvxDataType::InitValue(Value);
  const TCvxDataType* Type = nullptr;
  try {
    // Also chooses the type of the literal, which is needed below to release the value.
    LiteralToValue(Text, Value, Type);
  } catch (const ECvxEngine& E) {
    // A conversion error knows nothing of the statement, so it is raised again with the same code
    // and the number's position. This has to happen before NextToken, while the number is still
    // the last token.
    RaiseParseError(E.Code(), LastTokenRow(), LastTokenColumn(), LastTokenString, CurrentStatementLine());
  }
  Factor.SetLiteralValue(Value, Type);
  Type->DoneValue(Value);
  NextToken();
}

// ---- Data change statements ----

std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseDelete() {
  NextToken();
  Expect(sqltFrom);
  auto Command = std::make_unique<TCvxSqlDeleteCommand>(Catalog);
  Command->SetTableName(ParseTableName());
  if (LastTokenType == sqltWhere) {
    NextToken();
    Command->SetSearchCondition(ParseSearchCondition());
  }
  return Command;
}

// Reads a whole expression and then insists that it is just a column, which lets "T.C" and
// delimited names through the usual rules. "=" is no expression operator, so in "SET a = 1"
// reading stops right before it. An error points to the token after the expression.
std::unique_ptr<TCvxExpression> TSqlParser::ParseColumnTarget() {
  auto Column = ParseExpression();
  if (!Column->IsColumnName()) RaiseUnexpected(sqltReference);
  return Column;
}

std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseUpdate() {
  NextToken();
  // UPDATE INDEX and UPDATE FULLTEXTINDEX are separate commands that share only the first word.
  if (LastTokenType == sqltIndex || LastTokenType == sqltFulltextIndex) return ParseUpdateIndex();
  auto Command = std::make_unique<TCvxSqlUpdateCommand>(Catalog);
  Command->SetTableName(ParseTableName());
  Expect(sqltSet);
  for (;;) {
    Command->AddColumn(ParseColumnTarget());
    Expect(sqltEqual);
    // A bracket right after "=" always opens a sub-query here, so the value (b + 1) is refused
    // with SELECT as the expected token. Inside a longer expression, as in 2 * (b + 1), brackets
    // group as usual.
    if (LastTokenType == sqltLeftParenthesis) {
      NextToken();
      Command->AddSubQuery(ParseQuery());
      Expect(sqltRightParenthesis);
    } else {
      Command->AddExpression(ParseExpression());
    }
    if (LastTokenType != sqltComma) break;
    NextToken();
  }
  if (LastTokenType == sqltWhere) {
    NextToken();
    Command->SetSearchCondition(ParseSearchCondition());
  }
  return Command;
}

std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseUpdateIndex() {
  auto Command = std::make_unique<TCvxSqlUpdateIndexCommand>(Catalog);
  Command->IsFulltext = LastTokenType == sqltFulltextIndex;
  NextToken();
  Command->SetTableName(ParseTableName());
  Expect(sqltDot);
  // "*" is allowed in place of a name and is stored as it stands in IndexName.
  if (LastTokenType != sqltAsterisk) ExpectName();
  Command->IndexName = LastTokenString;
  NextToken();
  return Command;
}

// The source is either a list of values or a query, and the query may follow VALUES or the column
// list directly. A bracket after the table name is always read as the column list.
std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseInsert() {
  NextToken();
  Expect(sqltInto);
  auto Command = std::make_unique<TCvxSqlInsertCommand>(Catalog);
  Command->SetTableName(ParseTableName());
  const bool HasColumns = LastTokenType == sqltLeftParenthesis;
  if (HasColumns) {
    NextToken();
    for (;;) {
      Command->AddColumn(ParseColumnTarget());
      if (LastTokenType == sqltRightParenthesis) break;
      Expect(sqltComma);
    }
    NextToken();
  }
  if (LastTokenType == sqltValues) {
    NextToken();
    if (LastTokenType == sqltLeftParenthesis) {
      do {
        // Checked before each value: with two columns, the third value raises the error at the
        // comma in front of it. Too few values are not noticed here.
        if (HasColumns && Command->ValueCount() == Command->ColumnCount())
          throw ESqlParser(150, LastTokenRow(), LastTokenColumn(), u"", CurrentStatementLine());
        // Skips the opening bracket in the first round and the comma in later ones.
        NextToken();
        Command->AddValue(ParseExpression());
      } while (LastTokenType == sqltComma);
      Expect(sqltRightParenthesis);
      return Command;
    }
    if (LastTokenType != sqltSelect) {
      // With a column list, VALUES alone leaves the command without a source.
      if (!HasColumns) RaiseUnexpected(sqltLeftParenthesis);
      return Command;
    }
  } else if (LastTokenType != sqltSelect) {
    RaiseUnexpected(HasColumns ? sqltValues : sqltLeftParenthesis);
  }
  Command->SetSourceQuery(ParseQuery());
  return Command;
}

// ---- Schema statements ----

std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseCreate() {
  NextToken();
  switch (LastTokenType) {
    case sqltFulltextIndex: return ParseCreateFulltextIndex();
    case sqltIndex: return ParseCreateIndex(false);
    case sqltTable: return ParseCreateTable();
    case sqltUnique:
      NextToken();
      CheckToken(sqltIndex);
      return ParseCreateIndex(true);
    default: RaiseUnexpected(sqltTable);
  }
}

// Stricter than ExpectName: a string in single quotes is not accepted as a name.
std::u16string TSqlParser::ParseIdentifierOrQuoted() {
  if (LastTokenType != sqltIdentifier && LastTokenType != sqltReference) RaiseUnexpected(sqltIdentifier);
  std::u16string Name = LastTokenString;
  NextToken();
  return Name;
}

std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseCreateTable() {
  NextToken();
  auto Command = std::make_unique<TCvxSqlCreateTableCommand>(Catalog);
  Command->SetTableName(ParseTableName());
  // The default has to be set before the options are read, or it would overwrite a LEVEL given in
  // the text.
  Command->Level = 6;
  ParseTableOptions(*Command, Command->SecurityLevel);
  if (LastTokenType != sqltLeftParenthesis) RaiseUnexpected(sqltLeftParenthesis);
  NextToken();
  // Columns and constraints may come in any order. A comma before the closing bracket is accepted,
  // because the loop tests for the bracket again after each comma.
  while (LastTokenType != sqltRightParenthesis) {
    CheckListGoesOn(sqltRightParenthesis);
    std::u16string Name;
    const bool Named = LastTokenType == sqltConstraint;
    if (Named) {
      NextToken();
      Name = ParseIdentifierOrQuoted();
    }
    // After CONSTRAINT and a name only a constraint may follow, so a column is not considered
    // then, and the error asks for PRIMARY in place of an identifier.
    if (!Named && (LastTokenType == sqltIdentifier || LastTokenType == sqltReference))
      Command->AddColumnDefinition(ParseColumnDefinition());
    else if (!ParseConstraint(*Command, Name))
      RaiseUnexpected(Named ? sqltPrimary : sqltIdentifier);
    if (LastTokenType != sqltRightParenthesis) Expect(sqltComma);
  }
  NextToken();
  return Command;
}

// Returns false without reading anything if no constraint starts here, which leaves the caller
// free to try a column. An unnamed constraint is passed an empty name.
bool TSqlParser::ParseConstraint(TCvxSqlTableDefinitionCommand& Command, const std::u16string& Name) {
  switch (LastTokenType) {
    case sqltCheck: {
      NextToken();
      auto Check = std::make_unique<TCvxSqlCheckConstraint>(Catalog, Name);
      Expect(sqltLeftParenthesis);
      Check->SetSearchCondition(ParseSearchCondition());
      Expect(sqltRightParenthesis);
      Command.AddCheck(std::move(Check));
      return true;
    }
    case sqltForeign: ParseForeignKey(Command, Name); return true;
    case sqltPrimary:
    case sqltUnique: ParseCandidateKey(Command, Name); return true;
    default: return false;
  }
}

std::vector<std::u16string> TSqlParser::ParseColumnNameList() {
  std::vector<std::u16string> Names;
  Expect(sqltLeftParenthesis);
  Names.push_back(ParseIdentifierOrQuoted());
  while (LastTokenType == sqltComma) {
    NextToken();
    Names.push_back(ParseIdentifierOrQuoted());
  }
  Expect(sqltRightParenthesis);
  return Names;
}

void TSqlParser::ParseCandidateKey(TCvxSqlTableDefinitionCommand& Command, const std::u16string& Name) {
  // Has to be noted before NextToken replaces the token. KEY follows only PRIMARY; UNIQUE is
  // followed directly by the column list.
  const bool Primary = LastTokenType == sqltPrimary;
  NextToken();
  if (Primary) Expect(sqltKey);
  auto Key = std::make_unique<TCvxCandidateKeyDef>(Name, u"", Primary);
  for (const std::u16string& Column : ParseColumnNameList()) Key->AddColumnName(Column);
  Command.AddCandidateKey(std::move(Key));
}

void TSqlParser::ParseForeignKey(TCvxSqlTableDefinitionCommand& Command, const std::u16string& Name) {
  NextToken();
  Expect(sqltKey);
  // Both actions start as traNone, so a key without ON clauses has the same settings as one with
  // NO ACTION.
  auto Key = std::make_unique<TCvxForeignKeyDef>(Name, u"", u"", u"", traNone, traNone);
  for (const std::u16string& Column : ParseColumnNameList()) Key->AddColumnName(Column);
  Expect(sqltReferences);
  Key->SetParentTableName(ParseIdentifierOrQuoted());
  if (LastTokenType == sqltLeftParenthesis)
    for (const std::u16string& Column : ParseColumnNameList()) Key->AddParentColumnName(Column);
  // ON DELETE and ON UPDATE may come in either order. If one is repeated, the last one counts.
  while (LastTokenType == sqltOn) {
    NextToken();
    const bool OnDelete = LastTokenType == sqltDelete;
    if (!OnDelete && LastTokenType != sqltUpdate) RaiseUnexpected(sqltDelete);
    NextToken();
    TCvxReferentialAction Action = traCascade;
    if (LastTokenType == sqltNo) {
      NextToken();
      CheckToken(sqltAction);
      Action = traNone;
    } else if (LastTokenType != sqltCascade) {
      RaiseUnexpected(sqltCascade);
    }
    NextToken();
    if (OnDelete)
      Key->SetDeleteAction(Action);
    else
      Key->SetUpdateAction(Action);
  }
  Command.AddForeignKey(std::move(Key));
}

// Options may come in any order, and the first token that is no option ends them. Method refers to
// a different member for CREATE and for ALTER, which is why it is passed separately.
void TSqlParser::ParseTableOptions(TCvxSqlTableDefinitionCommand& Command, TCvxEncryptionMethod& Method) {
  for (;;) {
    switch (LastTokenType) {
      case sqltCollate:
        NextToken();
        CheckToken(sqltIdentifier);
        Command.Language = LastTokenString;
        break;
      case sqltEncryption:
        NextToken();
        if (LastTokenType != sqltIdentifier && LastTokenType != sqltString) RaiseUnexpected(sqltString);
        if (!FindSqlEncryption(LastTokenString, Method)) RaiseUnknownIdentifier(LastTokenString);
        break;
      case sqltLevel:
        NextToken();
        CheckToken(sqltNumber);
        Command.Level = static_cast<int16_t>(IntegerToken());
        break;
      case sqltPassword:
        NextToken();
        CheckToken(sqltString);
        Command.Key = LastTokenString;
        break;
      default:
        // The two checks wait until all options are read, as PASSWORD may come before or after
        // ENCRYPTION. The comparison relies on the order of the enumeration: methods from
        // temProtection on need a password, and a password in turn needs a method other than
        // default or none.
        if (Method >= temProtection && Command.Key.empty()) RaiseUnexpected(sqltPassword);
        if (!Command.Key.empty() && (Method == temDefault || Method == temNone)) RaiseUnexpected(sqltEncryption);
        return;
    }
    NextToken();
  }
}

// ParseStatement has already read ALTER TABLE, so the current token is the table name. Options
// have to come before the first action; commas between actions are optional.
std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseAlterTable() {
  auto Command = std::make_unique<TCvxSqlAlterTableCommand>(Catalog);
  Command->SetTableName(LastTokenString);
  NextToken();
  ParseTableOptions(*Command, Command->EncryptionMethod);
  while (LastTokenType == sqltAdd || LastTokenType == sqltDrop || LastTokenType == sqltModify ||
         LastTokenType == sqltRename) {
    ParseAlterAction(*Command);
    if (LastTokenType == sqltComma) NextToken();
  }
  return Command;
}

// Column changes are recorded as pairs, one AddColumnName and one AddColumnDefinition per action,
// so each branch has to make both calls to keep the lists level. ADD has an empty old name, DROP a
// null definition, MODIFY the same name twice, and RENAME a definition that carries just the new
// name and sqlNone.
void TSqlParser::ParseAlterAction(TCvxSqlAlterTableCommand& Command) {
  const TSqlTokenType Action = LastTokenType;
  NextToken();
  if (Action == sqltAdd) {
    std::u16string Name;
    if (LastTokenType == sqltConstraint) {
      NextToken();
      Name = ParseIdentifierOrQuoted();
    }
    if (LastTokenType == sqltColumn) NextToken();
    if (ParseConstraint(Command, Name)) return;
    if (LastTokenType != sqltIdentifier && LastTokenType != sqltReference) RaiseUnexpected(sqltIdentifier);
    Command.AddColumnName(u"");
    Command.AddColumnDefinition(ParseColumnDefinition());
    return;
  }
  if (Action == sqltDrop && LastTokenType == sqltConstraint) {
    NextToken();
    Command.AddConstraintNameToDelete(ParseIdentifierOrQuoted());
    return;
  }
  if (LastTokenType == sqltColumn) NextToken();
  if (Action == sqltModify) {
    auto Definition = ParseColumnDefinition();
    // The name has to be passed on first, since the definition is moved away in the next
    // statement.
    Command.AddColumnName(Definition->ColumnName);
    Command.AddColumnDefinition(std::move(Definition));
    return;
  }
  ExpectName();
  Command.AddColumnName(LastTokenString);
  NextToken();
  if (Action == sqltDrop) return Command.AddColumnDefinition(nullptr);
  Expect(sqltTo);
  ExpectName();
  Command.AddColumnDefinition(std::make_unique<TCvxSqlColumnDefinition>(LastTokenString, sqlNone));
  NextToken();
}

std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseCreateIndex(bool Unique) {
  NextToken();
  auto Command = std::make_unique<TCvxSqlCreateIndexCommand>(Catalog);
  Command->Unique = Unique;
  ExpectName();
  Command->IndexName = LastTokenString;
  NextToken();
  Expect(sqltOn);
  ExpectName();
  Command->SetTableName(LastTokenString);
  NextToken();
  Expect(sqltLeftParenthesis);
  while (LastTokenType != sqltRightParenthesis) {
    // ParseSortSpecification accepts nearly anything as a name, and commas are optional here, so
    // only this check stops an unclosed list.
    CheckListGoesOn(sqltRightParenthesis);
    Command->AddSortSpecification(ParseSortSpecification());
    if (LastTokenType == sqltComma) NextToken();
  }
  NextToken();
  return Command;
}

std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseCreateFulltextIndex() {
  NextToken();
  auto Command = std::make_unique<TCvxSqlCreateFulltextIndexCommand>(Catalog);
  ExpectName();
  Command->IndexName = LastTokenString;
  NextToken();
  Expect(sqltOn);
  ExpectName();
  Command->SetTableName(LastTokenString);
  NextToken();
  Expect(sqltLeftParenthesis);
  // The loop ends at the first token that is not a plain word, so delimited names are not accepted
  // here; the bracket expected next reports them.
  while (LastTokenType == sqltIdentifier) {
    Command->FieldNames.push_back(LastTokenString);
    NextToken();
    if (LastTokenType == sqltComma) NextToken();
  }
  Expect(sqltRightParenthesis);
  Expect(sqltDictionary);
  CheckToken(sqltIdentifier);
  Command->DictionaryName = LastTokenString;
  NextToken();
  // The optional parts are tested once each, so CREATE, UPDATE and the separators have to appear
  // in this order.
  if (LastTokenType == sqltCreate) {
    Command->CreateDictionary = true;
    NextToken();
  }
  if (LastTokenType == sqltUpdate) {
    Command->UpdateDictionary = true;
    NextToken();
  }
  // "separators" is not in the keyword table and arrives as an ordinary identifier, so it remains
  // usable as a name elsewhere.
  if (LastTokenType == sqltIdentifier && CompareIdentifiers(LastTokenString, u"separators") == 0) {
    NextToken();
    CheckToken(sqltString);
    Command->Separators = LastTokenString;
    NextToken();
  }
  return Command;
}

std::unique_ptr<TCvxSqlCommand> TSqlParser::ParseDrop() {
  NextToken();
  auto Command = std::make_unique<TCvxSqlDropCommand>(Catalog);
  if (LastTokenType == sqltTable) {
    NextToken();
    Command->SetTableName(ParseTableName());
    return Command;
  }
  // An index is addressed as Table.Index, for both kinds. If neither kind nor TABLE follows DROP,
  // the error names TABLE.
  if (LastTokenType != sqltIndex && LastTokenType != sqltFulltextIndex) RaiseUnexpected(sqltTable);
  NextToken();
  Command->SetTableName(ParseTableName());
  Expect(sqltDot);
  ExpectName();
  Command->IndexName = LastTokenString;
  NextToken();
  return Command;
}

// ---- Column definitions and data types ----

std::unique_ptr<TCvxSqlColumnDefinition> TSqlParser::ParseColumnDefinition() {
  ExpectName();
  const std::u16string Name = LastTokenString;
  NextToken();
  auto Definition = ParseDataType();
  Definition->ColumnName = Name;
  if (LastTokenType == sqltDefault || LastTokenType == sqltSet) {
    Definition->ExpressionIsDefault = LastTokenType == sqltDefault;
    NextToken();
    Definition->SetExpression(ParseExpression());
  }
  return Definition;
}

// Also used by TParserCallReader for types inside function calls, where the column name stays
// empty. Type names are not keywords, so they arrive as identifiers; a delimited word is not
// accepted as a type.
std::unique_ptr<TCvxSqlColumnDefinition> TSqlParser::ParseDataType() {
  CheckToken(sqltIdentifier);
  const TCvxSqlType SqlType = FindSqlType(LastTokenString);
  if (SqlType == sqlNone) RaiseUnexpected(sqltDataType);
  auto Definition = std::make_unique<TCvxSqlColumnDefinition>(u"", SqlType);
  NextToken();
  ParseTypeParameters(*Definition);
  // ParseAutoIncParameters has already dealt with NOT NULL and set MayBeNull. Going on would find
  // no NOT and overwrite it with true.
  if (SqlType == sqlAutoInc) return Definition;
  Definition->MayBeNull = LastTokenType != sqltNot;
  if (!Definition->MayBeNull) {
    NextToken();
    Expect(sqltNull);
  }
  return Definition;
}

// Reads the value of the current token without moving on; the caller still has to call NextToken.
int32_t TSqlParser::IntegerToken() const {
  int32_t Value = 0;
  if (!ToInt32(LastTokenString, Value)) RaiseSyntaxError();
  return Value;
}

// Expects "(" as the current token and skips it unchecked, so the caller has to test for it first.
int32_t TSqlParser::ParseParenthesisedInteger() {
  NextToken();
  int32_t Value = 0;
  if (LastTokenType != sqltNumber || !ToInt32(LastTokenString, Value)) RaiseUnexpected(sqltNumber);
  NextToken();
  Expect(sqltRightParenthesis);
  return Value;
}

// Reads what may follow a type name and fills the definition. Types without parameters fall to the
// default branch, so a bracket after them is left unread and reported later.
void TSqlParser::ParseTypeParameters(TCvxSqlColumnDefinition& Definition) {
  switch (Definition.SqlType()) {
    case sqlDouble:
      // The default stands when no bracket follows. The word PRECISION is skipped for each name
      // that maps to sqlDouble, not just for DOUBLE.
      Definition.Precision = 4;
      if (LastTokenType == sqltPrecision) NextToken();
      if (LastTokenType == sqltLeftParenthesis) {
        NextToken();
        CheckToken(sqltNumber);
        ToInt32(LastTokenString, Definition.Precision);
        NextToken();
        Expect(sqltRightParenthesis);
      }
      return;
    case sqlChar:
    case sqlVarChar:
    case sqlWChar:
    case sqlVarWChar:
      // Character types have to state their size; there is no default.
      Expect(sqltLeftParenthesis);
      CheckToken(sqltNumber);
      Definition.SetSize(IntegerToken());
      NextToken();
      if (LastTokenType != sqltRightParenthesis) RaiseUnexpected(sqltRightParenthesis);
      NextToken();
      if (LastTokenType == sqltCollate) {
        NextToken();
        CheckToken(sqltIdentifier);
        Definition.StringParam = LastTokenString;
        NextToken();
      }
      return;
    case sqlTime:
      if (LastTokenType == sqltLeftParenthesis) Definition.Precision = ParseParenthesisedInteger();
      return;
    case sqlAutoInc: return ParseAutoIncParameters(Definition);
    case sqlLink:
    case sqlRelation:
      Expect(sqltLeftParenthesis);
      Definition.StringParam = ParseIdentifierOrQuoted();
      Expect(sqltRightParenthesis);
      return;
    case sqlEnum:
      Expect(sqltLeftParenthesis);
      while (LastTokenType == sqltIdentifier || LastTokenType == sqltReference) {
        // Collects the values in one string with commas and no spaces: ENUM(Red, Green) gives
        // "Red,Green". The test for an empty string keeps a comma from the front.
        Definition.StringParam += (Definition.StringParam.empty() ? u"" : u",") + LastTokenString;
        NextToken();
        if (LastTokenType == sqltComma) NextToken();
      }
      if (LastTokenType != sqltRightParenthesis) RaiseUnexpected(sqltRightParenthesis);
      NextToken();
      return;
    default: return;
  }
}

// Accepts no brackets, a string, a number, or a string and a number in that order. Precision stays
// 1 unless a number is given.
void TSqlParser::ParseAutoIncParameters(TCvxSqlColumnDefinition& Definition) {
  Definition.Precision = 1;
  if (LastTokenType == sqltLeftParenthesis) {
    NextToken();
    if (LastTokenType == sqltString) {
      Definition.StringParam = LastTokenString;
      NextToken();
      // After the string either the bracket closes or a comma and a number follow. The number is
      // only checked here; it is read by the shared code below, which also serves the form without
      // a string.
      if (LastTokenType != sqltRightParenthesis) {
        Expect(sqltComma);
        CheckToken(sqltNumber);
      }
    } else if (LastTokenType != sqltNumber) {
      RaiseUnexpected(sqltString);
    }
    if (LastTokenType == sqltNumber) {
      ToInt32(LastTokenString, Definition.Precision);
      NextToken();
    }
    Expect(sqltRightParenthesis);
  }
  if (LastTokenType == sqltNot) {
    NextToken();
    Expect(sqltNull);
  }
  // For this type MayBeNull is set by a following UNIQUE, after an optional NOT NULL has been
  // skipped, and not by NOT NULL itself.
  Definition.MayBeNull = LastTokenType == sqltUnique;
  if (Definition.MayBeNull) NextToken();
}
