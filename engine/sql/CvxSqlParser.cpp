#include "CvxSqlParser.h"

#include <algorithm>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxData.h"
#include "engine/foundation/kqUtils.h"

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
const std::u16string EndOfStatementText = u"<end of statement>";

bool IsIn(std::u16string_view Chars, char16_t C) { return C != 0 && Chars.find(C) != std::u16string_view::npos; }
bool IsDigit(char16_t C) { return C >= u'0' && C <= u'9'; }

// Keywords and type names match whatever the case of their ASCII letters.
bool SameAsciiUpper(std::u16string_view Text, std::u16string_view Upper) {
  if (Text.size() != Upper.size()) return false;
  for (size_t i = 0; i < Text.size(); ++i) {
    const char16_t c = Text[i] >= u'a' && Text[i] <= u'z' ? Text[i] - (u'a' - u'A') : Text[i];
    if (c != Upper[i]) return false;
  }
  return true;
}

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

ESqlParser::ESqlParser(int16_t Code, int32_t Row, int32_t Column, const std::u16string& ADesc,
                       const std::u16string& Line)
    : ECvxCompilerError(Code, u"SQL command", Line, Row, Column, {ADesc}), Desc(ADesc) {}

ESqlParser::ESqlParser(int16_t Code, int32_t Row, int32_t Column, const std::u16string& Line,
                       const TkqFormatArgs& Args)
    : ECvxCompilerError(Code, u"SQL command", Line, Row, Column, Args) {}

ECvxSqlUnexpectedToken::ECvxSqlUnexpectedToken(int16_t Code, int32_t Row, int32_t Column,
                                               const std::u16string& TokenExpected, const std::u16string& Line,
                                               const std::u16string& ATokenFound)
    : ESqlParser(Code, Row, Column, Line, TkqFormatArgs{TokenExpected, ATokenFound}), TokenFound(ATokenFound) {}

char16_t TSqlParser::CharAt(int32_t Pos) const {
  return Pos >= 1 && !AtEnd(Pos) ? StatementText[Pos - 1] : u'\0';
}

int32_t TSqlParser::TakeWhile(int32_t Pos, std::u16string_view Chars) const {
  while (!AtEnd(Pos) && IsIn(Chars, CharAt(Pos))) ++Pos;
  return Pos;
}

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

void TSqlParser::NextToken() {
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
  if (IsDigit(c)) {
    ReadNumber();
  } else if (IsIn(SqlIdentifierStartChars, c)) {
    ReadIdentifier();
  } else if (c == u'\'' || c == u'"' || c == u'[') {
    ReadDelimited(c);
  } else if (c == u'$') {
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
      LastTokenString = u"||";
      return;
    default:
      RaiseCharacter(C);
  }
}

void TSqlParser::ReadNumber() {
  const char16_t localSeparator = AllowLocalFormats ? SystemDecimalSeparator() : u'\0';
  int32_t end = StatementPos;
  while (!AtEnd(end) && (IsIn(SqlNumberChars, CharAt(end)) || (localSeparator != 0 && CharAt(end) == localSeparator)))
    ++end;
  // A comma right after a number separates it from what follows.
  if (CharAt(end - 1) == u',') --end;
  if (CharAt(end) == u'E' || CharAt(end) == u'e') {
    ++end;
    if (CharAt(end) == u'+' || CharAt(end) == u'-') ++end;
    while (IsDigit(CharAt(end))) ++end;
  }
  if (IsIn(SqlIdentifierChars, CharAt(end))) RaiseCharacter(CharAt(end));
  SetToken(sqltNumber, end);
}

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
  const char16_t close = Open == u'[' ? u']' : Open;
  std::u16string text;
  int32_t pos = StatementPos + 1;
  for (;;) {
    if (AtEnd(pos)) {
      LastTokenPos = static_cast<int32_t>(StatementText.size());
      throw ECvxSqlUnexpectedToken(56, LastTokenRow(), LastTokenColumn(), std::u16string(1, close),
                                   CurrentStatementLine(), EndOfStatementText);
    }
    const char16_t c = CharAt(pos++);
    if (c == Open && CharAt(pos) == Open) {
      text += c;
      ++pos;
    } else if (c == Open || c == close) {
      break;
    } else {
      text += c;
    }
  }
  LastTokenType = Open == u'\'' ? sqltString : sqltReference;
  LastTokenString = std::move(text);
  StatementPos = pos;
}

// ":name" outside ODBC mode; "?" in ODBC mode, named by its count.
void TSqlParser::ReadParameter() {
  const char16_t c = CharAt(StatementPos);
  if (c == u'?') {
    if (!IsOdbcCompatible) RaiseCharacter(c);
    ++ParameterCount;
    LastTokenType = sqltParameter;
    LastTokenString = kqFormat(u"Param%d", {ParameterCount});
    ++StatementPos;
    return;
  }
  const char16_t first = CharAt(StatementPos + 1);
  if (IsOdbcCompatible) RaiseCharacter(c);
  if (!IsIn(SqlIdentifierStartChars, first)) RaiseCharacter(first != 0 ? first : c);
  const int32_t end = TakeWhile(StatementPos + 2, SqlIdentifierChars);
  LastTokenType = sqltParameter;
  LastTokenString = StatementText.substr(StatementPos, end - StatementPos - 1);
  StatementPos = end;
}

void TSqlParser::RaiseCharacter(char16_t C) const {
  throw ESqlParser(45, LastTokenRow(), LastTokenColumn(), std::u16string(1, C), CurrentStatementLine());
}

void TSqlParser::SavePosition() {
  SavedStatementPos = StatementPos;
  SavedLastTokenType = LastTokenType;
  SavedLastTokenString = LastTokenString;
  SavedLastTokenPos = LastTokenPos;
}

void TSqlParser::RestorePosition() {
  StatementPos = SavedStatementPos;
  LastTokenType = SavedLastTokenType;
  LastTokenString = SavedLastTokenString;
  LastTokenPos = SavedLastTokenPos;
}

void TSqlParser::Expect(TSqlTokenType Token) {
  CheckToken(Token);
  NextToken();
}

void TSqlParser::CheckToken(TSqlTokenType Token) const {
  if (LastTokenType != Token) RaiseUnexpected(Token);
}

void TSqlParser::ExpectName() const {
  if (LastTokenType != sqltIdentifier && LastTokenType != sqltReference && LastTokenType != sqltString)
    RaiseUnexpected(sqltReference);
}

int32_t TSqlParser::LastTokenRow() const {
  const auto before = std::u16string_view(StatementText).substr(0, LastTokenPos - 1);
  return 1 + static_cast<int32_t>(std::count(before.begin(), before.end(), LF));
}

int32_t TSqlParser::LastTokenColumn() const {
  const size_t lf = std::u16string_view(StatementText).substr(0, LastTokenPos - 1).rfind(LF);
  return lf == std::u16string_view::npos ? LastTokenPos : LastTokenPos - static_cast<int32_t>(lf) - 1;
}

std::u16string TSqlParser::CurrentStatementLine() const {
  const int32_t start = LastTokenPos - LastTokenColumn() + 1;
  const size_t end = StatementText.find_first_of(u"\r\n", std::max(LastTokenPos, start) - 1);
  std::u16string line = StatementText.substr(start - 1, end == std::u16string::npos ? end : end - (start - 1));
  if (!line.empty() && line.back() == CR) line.pop_back();
  return line;
}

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

TCvxColumnType TSqlParser::GetCvxType(TCvxSqlType SqlType) { return SqlColumnTypes.at(SqlType); }

bool TSqlParser::FindSqlEncryption(std::u16string_view Name, TCvxEncryptionMethod& Method) {
  for (const TSqlEncryptionName& e : SqlEncryptionNameTable) {
    if (CompareIdentifiers(Name, e.Name) == 0) {
      Method = e.Method;
      return true;
    }
  }
  return false;
}

void TSqlParser::RaiseUnexpected(TSqlTokenType Token) const {
  throw ECvxSqlUnexpectedToken(56, LastTokenRow(), LastTokenColumn(), TokenText(Token), CurrentStatementLine(),
                               LastTokenString);
}

void TSqlParser::RaiseSyntaxError() const {
  throw ESqlParser(25, LastTokenRow(), LastTokenColumn(), LastTokenString, CurrentStatementLine());
}

void TSqlParser::RaiseUnknownIdentifier(const std::u16string& Name) const {
  throw ESqlParser(50, LastTokenRow(), LastTokenColumn(), Name, CurrentStatementLine());
}

void TSqlParser::RaiseParseError(int16_t Code, int32_t Row, int32_t Column, const std::u16string& Desc,
                                 const std::u16string& Line) {
  throw ESqlParser(Code, Row, Column, Desc, Line);
}
