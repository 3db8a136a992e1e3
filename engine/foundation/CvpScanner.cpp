/*
 * Cuts CorvoPL source text into tokens, one per call, and turns literal texts into typed values.
 * Initialize sets the text and the scan position; a read call must follow, because Initialize
 * leaves the current token as it was. ReadNextToken serves statements and ReadNextFormat the text
 * of report jobs; both consume characters first and then hand type, text and start to SetToken,
 * which also derives the column. Scan position, line count and current token are shared by all
 * methods, so the exception builders describe the place reached so far. SaveState and RestoreState
 * let a caller try one reading and go back.
 */
#include "CvpScanner.h"

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxDateTime.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/foundation/kqUtils.h"

using CvxData::TCvxDataType;

// Order matters here. FindKeyword searches the table by index range, so a new statement keyword
// belongs before "data" and must be counted in CVP_STATEMENT_KEYWORD_COUNT. Where two spellings
// share a token, TokenTypeText reports the earlier one: tptElseif is named "elseif", not "elsif".
const std::array<TCvpKeyword, CVP_STATEMENT_KEYWORD_COUNT + CVP_REPORT_KEYWORD_COUNT> CvpKeywords = {{
    {u"and", tptAnd},
    {u"boolean", tptBoolean},
    {u"date", tptDate},
    {u"datetime", tptDateTime},
    {u"else", tptElse},
    {u"elseif", tptElseif},
    {u"elsif", tptElseif},
    {u"end", tptEnd},
    {u"endproc", tptEndProcedure},
    {u"except", tptExcept},
    {u"false", tptFalse},
    {u"finally", tptFinally},
    {u"for", tptFor},
    {u"if", tptIf},
    {u"integer", tptInteger},
    {u"next", tptNext},
    {u"not", tptNot},
    {u"or", tptOr},
    {u"procedure", tptProcedure},
    {u"record", tptRecord},
    {u"real", tptReal},
    {u"repeat", tptRepeat},
    {u"select", tptSelect},
    {u"string", tptString},
    {u"time", tptTime},
    {u"to", tptTo},
    {u"then", tptThen},
    {u"true", tptTrue},
    {u"try", tptTry},
    {u"until", tptUntil},
    {u"update", tptUpdate},
    {u"var", tptVar},
    {u"vardef", tptVarDef},
    {u"RJust", tptRForm},
    {u"CJust", tptCForm},
    {u"LJust", tptLForm},
    {u"while", tptWhile},
    {u"data", tptData},
    {u"epilogue", tptEpilogue},
    {u"font", tptFont},
    {u"footer", tptFooter},
    {u"header", tptHeader},
    {u"prologue", tptPrologue},
    {u"setfont", tptSetFont},
}};

namespace {

constexpr char16_t CR = u'\r';
constexpr char16_t LF = u'\n';

bool IsLineBreak(char16_t C) { return C == CR || C == LF; }
// Control characters count as blanks too. Line breaks are excluded because they advance the line
// count and can be tokens themselves.
bool IsWhiteSpace(char16_t C) { return C <= u' ' && !IsLineBreak(C); }
bool IsDigit(char16_t C) { return C >= u'0' && C <= u'9'; }

// The character classes of identifiers are the engine's identifier rules,
// asked one character at a time.
bool IsIdentStart(char16_t C) { return CheckIdentifierName(std::u16string_view(&C, 1)) == 0; }
// The leading "A" puts C in second place, so that characters allowed only after the first one pass
// as well.
bool IsIdentChar(char16_t C) {
  const char16_t probe[2] = {u'A', C};
  return CheckIdentifierName(std::u16string_view(probe, 2)) == 0;
}

// The keyword of Text among the records [First, Last), else Otherwise.
TCvpTokenType FindKeyword(const std::u16string& Text, int First, int Last, TCvpTokenType Otherwise) {
  for (int i = First; i < Last; ++i)
    if (CompareIdentifiers(CvpKeywords[i].Text, Text) == 0) return CvpKeywords[i].Token;
  return Otherwise;
}

// Report keywords lie outside the searched range, so words such as "data" or "header" stay
// ordinary identifiers in statements.
TCvpTokenType StatementKeywordOrIdentifier(const std::u16string& Text) {
  return FindKeyword(Text, 0, CVP_STATEMENT_KEYWORD_COUNT, tptIdentifier);
}

struct TSymbol {
  std::u16string_view Text;
  TCvpTokenType Token;
};

// Longer symbols first, so that "<=" wins over "<".
constexpr TSymbol Symbols[] = {
    {u":=", tptAssignment}, {u"<=", tptLessOrEqual}, {u"<>", tptNotEqual}, {u">=", tptGreaterOrEqual},
    {u"#", tptNotEqual},    {u"(", tptLeftParenthesis}, {u")", tptRightParenthesis}, {u"*", tptAsterisk},
    {u"+", tptPlus},        {u",", tptComma},        {u"-", tptMinus},       {u".", tptDot},
    {u"/", tptSlash},       {u";", tptSemicolon},    {u"=", tptEqual},       {u"[", tptLeftBracket},
    {u"]", tptRightBracket}, {u":", tptColon},       {u"<", tptLessThan},    {u">", tptGreaterThan},
};

// Tests characters only, not the length, just as ReadIdentifierText does when it collects a name.
// IsValidIdentifier differs in that it puts the whole name to the engine's rule.
bool IsPlainIdentifier(const std::u16string& Text) {
  if (Text.empty() || !IsIdentStart(Text[0])) return false;
  for (char16_t c : Text)
    if (!IsIdentChar(c)) return false;
  return true;
}

// An identifier as source text that scans back to the same token.
std::u16string IdentifierSource(const std::u16string& Text) {
  return IsPlainIdentifier(Text) ? Text : u"{" + Text + u"}";
}

}  // namespace

// The message arguments carry only texts, so the static flag and the class id are kept as fields
// for the handler that catches the exception.
ECvpMemberExpected::ECvpMemberExpected(const std::u16string& UnitName, const std::u16string& Line, int32_t LineNo,
                                       int32_t CharNo, const std::u16string& Found, const std::u16string& ClassName,
                                       bool AIsStatic, int16_t AClassId)
    : ECvxCompilerError(136, UnitName, Line, LineNo, CharNo, {Found, ClassName}),
      IsStatic(AIsStatic),
      ClassId(AClassId) {}

TCvpScanner::TCvpScanner() = default;

// Saved states and the breaking symbol survive this call. A state saved in the former text holds a
// position that means nothing in the new one, so the stack should be balanced before the text
// changes.
void TCvpScanner::Initialize(const std::u16string& SourceCode, const std::u16string& UnitName) {
  FSourceCode = SourceCode;
  FSourceUnitName = UnitName;
  FSourcePos = 1;
  FSourceLineNo = 1;
}

int32_t TCvpScanner::CurrentTokenPosition() const {
  return FSourcePos - static_cast<int32_t>(FCurrentTokenString.size());
}

// Positions count from 1, the string index from 0. The zero character outside the text lets
// callers look one character ahead, as in the test for "..", without a bounds check of their own.
char16_t TCvpScanner::CharAt(int32_t Pos) const {
  return Pos >= 1 && Pos <= static_cast<int32_t>(FSourceCode.size()) ? FSourceCode[Pos - 1] : u'\0';
}

// Gives the position just after the previous line break. With "ab", a line feed and "cd", position
// 5 yields 4, so its column is 5 - 4 + 1 = 2. A line break belongs to the line it ends.
int32_t TCvpScanner::LineStartOf(int32_t Pos) const {
  int32_t p = std::min(Pos, static_cast<int32_t>(FSourceCode.size()) + 1);
  while (p > 1 && !IsLineBreak(CharAt(p - 1))) --p;
  return p;
}

// The line is that of the scan position, not of the token's start: once a line break has been
// read, it is already the following line.
std::u16string TCvpScanner::CurrentLineText() const {
  const int32_t start = LineStartOf(FSourcePos);
  int32_t end = start;
  while (end <= static_cast<int32_t>(FSourceCode.size()) && !IsLineBreak(CharAt(end))) ++end;
  return FSourceCode.substr(start - 1, end - start);
}

// Besides blanks this skips comments, which run from ".." to the end of the line. The break after
// a comment is left for the next turn of the loop, so it is counted, or returned as a token, like
// any other.
void TCvpScanner::SkipWhiteSpace(bool LineBreakIsToken) {
  while (!AtEnd()) {
    const char16_t c = CharAt(FSourcePos);
    if (IsLineBreak(c)) {
      // The break stays unread for ReadNextToken to turn into tptNewLine, and FCurrentIsNewLine
      // stays false in this mode.
      if (LineBreakIsToken) return;
      ReadLineBreak();
      FCurrentIsNewLine = true;
    } else if (IsWhiteSpace(c)) {
      ++FSourcePos;
    } else if (c == u'.' && CharAt(FSourcePos + 1) == u'.') {
      while (!AtEnd() && !IsLineBreak(CharAt(FSourcePos))) ++FSourcePos;
    } else {
      return;
    }
  }
}

// A carriage return with its line feed, or a lone one of either, counts as
// one line.
std::u16string TCvpScanner::ReadLineBreak() {
  std::u16string text(1, CharAt(FSourcePos++));
  if (text[0] == CR && CharAt(FSourcePos) == LF) {
    text += LF;
    ++FSourcePos;
  }
  ++FSourceLineNo;
  return text;
}

// Takes digits, dots and colons in any mixture, so 1.2.2024 or 12:30 is one token. Whether the
// shape makes sense is decided later, by LiteralToValue or GetCurrentInteger.
void TCvpScanner::ReadNumber(std::u16string& Text) {
  const int32_t start = FSourcePos;
  for (char16_t c = CharAt(FSourcePos); IsDigit(c) || c == u'.' || c == u':'; c = CharAt(FSourcePos)) ++FSourcePos;
  Text = FSourceCode.substr(start - 1, FSourcePos - start);
}

// Either quote character may open the literal, and the same one must close it; the other is
// ordinary text inside. The delimiters are not part of Text.
void TCvpScanner::ReadStringLiteral(std::u16string& Text) {
  const char16_t delimiter = CharAt(FSourcePos++);
  Text.clear();
  for (;;) {
    if (AtEnd() || IsLineBreak(CharAt(FSourcePos))) throw ERtlException(u"Unterminated string");
    const char16_t c = CharAt(FSourcePos++);
    if (c == delimiter) {
      // A doubled delimiter stands for one: 'it''s' gives it's. At the end of the text CharAt
      // returns the zero character, which ends the literal properly.
      if (CharAt(FSourcePos) != delimiter) return;
      ++FSourcePos;
    }
    Text += c;
  }
}

// A plain identifier, or any text between "{" and "}".
std::u16string TCvpScanner::ReadIdentifierText() {
  const int32_t start = FSourcePos;
  if (CharAt(start) == u'{') {
    // The 1-based position of "{" is also the 0-based index of the character after it. For "{a b}"
    // at position 1, close is 4, the text is the 3 characters from index 1, and scanning goes on
    // at position 6.
    const size_t close = FSourceCode.find(u'}', start);
    if (close == std::u16string::npos) RaiseBadCharacter(start, u"}", u"EOL");
    FSourcePos = static_cast<int32_t>(close) + 2;
    return FSourceCode.substr(start, close - start);
  }
  if (!IsIdentStart(CharAt(start))) {
    // The end can be reached here when a "$" was the last character of the text.
    const std::u16string found = AtEnd() ? TokenTypeText(tptNone) : std::u16string(1, CharAt(start));
    RaiseBadCharacter(start, TokenTypeText(tptIdentifier), found);
  }
  while (IsIdentChar(CharAt(FSourcePos))) ++FSourcePos;
  return FSourceCode.substr(start - 1, FSourcePos - start);
}

// SetToken has not run yet for the failing token, so the column is set here; otherwise the error
// would show the column of the token before.
void TCvpScanner::RaiseBadCharacter(int32_t Pos, const std::u16string& Expected, const std::u16string& Found) {
  FSourceCharNo = Pos - LineStartOf(Pos) + 1;
  throw UnexpectedText(Expected, Found);
}

// Both read modes end here, after the characters are consumed. Start must therefore be the
// position noted before reading, so that the column is that of the token's first character.
void TCvpScanner::SetToken(TCvpTokenType Type, std::u16string Text, int32_t Start) {
  FCurrentTokenType = Type;
  FCurrentTokenString = std::move(Text);
  FSourceCharNo = Start - LineStartOf(Start) + 1;
}

// Tokens on a later line than the code-completion point, and tokens of its
// line that end after its column.
bool TCvpScanner::PassesBreakingSymbol() const {
  // A line number of 0 or less switches the check off.
  if (FBreakingSymbolLineNo <= 0 || FSourceLineNo < FBreakingSymbolLineNo) return false;
  if (FSourceLineNo > FBreakingSymbolLineNo) return true;
  // The scan position is already behind the token. With the point at column 3 of a line, "ab" at
  // its start leaves column 3 and passes as usual, while "abcd" leaves column 5 and becomes the
  // breaking symbol.
  const int32_t scanColumn = FSourcePos - LineStartOf(FSourcePos) + 1;
  return FBreakingSymbolCharNo < scanColumn;
}

// The end of the text is never a breaking symbol, so that loops up to the
// end still end.
void TCvpScanner::ReadNextToken(bool LineBreakIsToken) {
  // The flag describes only the token being read; SkipWhiteSpace sets it again if a line break
  // lies before that token.
  FCurrentIsNewLine = false;
  SkipWhiteSpace(LineBreakIsToken);
  const int32_t start = FSourcePos;
  if (AtEnd()) return SetToken(tptNone, u"", start);
  TCvpTokenType type = tptNone;
  std::u16string text;
  const char16_t c = CharAt(start);
  if (IsLineBreak(c)) {
    type = tptNewLine;
    text = ReadLineBreak();
  } else if (c == u'"' || c == u'\'') {
    type = tptStringLiteral;
    ReadStringLiteral(text);
  } else if (IsDigit(c)) {
    type = tptNumericLiteral;
    ReadNumber(text);
  } else if (c == u'$') {
    ++FSourcePos;
    text = ReadIdentifierText();
    type = StatementKeywordOrIdentifier(text);
  } else {
    const std::u16string_view rest = std::u16string_view(FSourceCode).substr(start - 1);
    for (const TSymbol& s : Symbols) {
      if (rest.starts_with(s.Text)) {
        type = s.Token;
        text = s.Text;
        break;
      }
    }
    // tptNone means that no symbol matched, so what is left must be an identifier or a keyword;
    // ReadIdentifierText raises the error if it is neither.
    if (type != tptNone) {
      FSourcePos += static_cast<int32_t>(text.size());
    } else {
      text = ReadIdentifierText();
      type = StatementKeywordOrIdentifier(text);
    }
  }
  // The check has to wait until the token is consumed, because it compares the end of the token
  // and the line count after it. Only the type is replaced: the token keeps its text, so the part
  // of a name typed so far can still be read.
  SetToken(PassesBreakingSymbol() ? tptBreakingSymbol : type, std::move(text), start);
}

void TCvpScanner::ReadText(std::u16string& Text) {
  Text.assign(1, CharAt(FSourcePos++));
  while (!AtEnd()) {
    const char16_t c = CharAt(FSourcePos);
    // The break is left unread, so that the next call returns it as tptNewLine and the one after
    // that can recognise a dot at the line start.
    if (IsLineBreak(c)) return;
    if (c == u'$') {
      if (CharAt(FSourcePos + 1) != u'$') return;
      ++FSourcePos;  // "$$" stands for one "$"
    }
    Text += c;
    ++FSourcePos;
  }
}

// Unlike ReadNextToken this skips nothing: blanks belong to the text and ".." starts no comment.
// Neither FCurrentIsNewLine nor the breaking symbol plays a part in this mode.
void TCvpScanner::ReadNextFormat() {
  const int32_t start = FSourcePos;
  if (AtEnd()) return SetToken(tptNone, u"", start);
  TCvpTokenType type;
  std::u16string text;
  const char16_t c = CharAt(start);
  // A dot is special only as the very first character of a line; after a blank or other text it is
  // plain text.
  if (c == u'.' && (start == 1 || IsLineBreak(CharAt(start - 1)))) {
    ++FSourcePos;
    text = ReadIdentifierText();
    type = FindKeyword(text, CVP_STATEMENT_KEYWORD_COUNT, CVP_STATEMENT_KEYWORD_COUNT + CVP_REPORT_KEYWORD_COUNT,
                       tptDottedIdentifier);
  } else if (c == u'$' && CharAt(start + 1) != u'$') {
    // Just the mark is consumed. The scan position is left on the character after it, where the
    // caller can go on in whichever mode it needs.
    ++FSourcePos;
    type = tptOutputFormat;
    text = u"$";
  } else if (IsLineBreak(c)) {
    type = tptNewLine;
    text = ReadLineBreak();
  } else {
    type = tptText;
    ReadText(text);
  }
  SetToken(type, std::move(text), start);
}

// Starts at the scan position, that is, behind the current token. If Ch comes at once, the token
// is tptText with an empty text; Ch itself is left for the next read.
void TCvpScanner::ReadToChar(char16_t Ch) {
  const int32_t start = FSourcePos;
  while (!AtEnd() && CharAt(FSourcePos) != Ch && !IsLineBreak(CharAt(FSourcePos))) ++FSourcePos;
  SetToken(tptText, FSourceCode.substr(start - 1, FSourcePos - start), start);
}

void TCvpScanner::ReadToNewLine() {
  while (!AtEnd() && !IsLineBreak(CharAt(FSourcePos))) ++FSourcePos;
  while (!AtEnd() && IsLineBreak(CharAt(FSourcePos))) ++FSourcePos;
}

// The token that ends the loop stays current, so the caller can go on with SkipToken. Reaching the
// end raises nothing; the caller has to check for tptNone if the token was required.
void TCvpScanner::ReadToToken(TCvpTokenType TokenType, std::u16string& Text) {
  Text.clear();
  while (FCurrentTokenType != TokenType && FCurrentTokenType != tptNone) {
    if (!FCurrentTokenString.empty()) Text += FCurrentTokenString + u' ';
    ReadNextToken(false);
  }
}

// Checking before reading on keeps the offending token current when the check fails, so the error
// carries its text and column.
void TCvpScanner::SkipToken(TCvpTokenType TokenType) {
  CheckTokenType(TokenType);
  ReadNextToken(false);
}

void TCvpScanner::SkipFormat(TCvpTokenType TokenType) {
  CheckTokenType(TokenType);
  ReadNextFormat();
}

void TCvpScanner::SkipIdentifier(const std::u16string& Identifier) {
  if (!IsIdentifier(Identifier)) throw CreateUnexpectedTokenException(FCurrentTokenString, tptIdentifier);
  ReadNextToken(false);
}

void TCvpScanner::CheckTokenType(TCvpTokenType TokenType) const {
  if (FCurrentTokenType != TokenType) throw CreateUnexpectedTokenException(FCurrentTokenString, TokenType);
}

bool TCvpScanner::IsIdentifier(const std::u16string& Identifier) const {
  return FCurrentTokenType == tptIdentifier && CompareIdentifiers(FCurrentTokenString, Identifier) == 0;
}

// A line break read again counts its line again, so the count steps back too.
void TCvpScanner::StepBack() {
  FSourcePos -= static_cast<int32_t>(FCurrentTokenString.size());
  if (FCurrentTokenType == tptNewLine) --FSourceLineNo;
}

// States nest: the last one saved is the first restored. The source text and the breaking symbol
// are not part of a state.
void TCvpScanner::SaveState() {
  FStateStack.push_back(
      {FSourcePos, FCurrentTokenType, FCurrentTokenString, FSourceLineNo, FSourceCharNo, FCurrentIsNewLine});
}

void TCvpScanner::RestoreState() {
  CheckPrecondition(!FStateStack.empty(), u"Scanner state stack is empty");
  TCvpScannerState& s = FStateStack.back();
  FSourcePos = s.FSourcePos;
  FCurrentTokenType = s.FCurrentTokenType;
  // Moving the string out is allowed because the entry is popped right afterwards.
  FCurrentTokenString = std::move(s.FCurrentTokenString);
  FSourceLineNo = s.FSourceLineNo;
  FSourceCharNo = s.FSourceCharNo;
  FCurrentIsNewLine = s.FCurrentIsNewLine;
  FStateStack.pop_back();
}

// Drops the newest state without moving the scanner, for an attempt that succeeded and needs no
// way back.
void TCvpScanner::ClearState() {
  CheckPrecondition(!FStateStack.empty(), u"Scanner state stack is empty");
  FStateStack.pop_back();
}

void TCvpScanner::SetBreakingSymbol(int32_t LineNo, int32_t CharNo) {
  FBreakingSymbolLineNo = LineNo;
  FBreakingSymbolCharNo = CharNo;
}

int64_t TCvpScanner::GetCurrentInteger() const {
  int64_t value = 0;
  // The token type alone is not enough, since dates, times and fractions are numeric literals too.
  if (FCurrentTokenType != tptNumericLiteral || !TryStrToBigInt(FCurrentTokenString, value))
    throw CreateUnexpectedTokenException(u"Integer");
  return value;
}

ECvpSyntaxError TCvpScanner::CreateSyntaxError(const std::u16string& Msg, const TkqFormatArgs& Args) const {
  std::u16string text = Msg;
  try {
    text = kqFormat(Msg, Args);
  } catch (const EkqFormatError&) {
    // A message that does not fit its arguments is still reported, as it stands.
  }
  return ECvpSyntaxError(25, FSourceUnitName, CurrentLineText(), FSourceLineNo, FSourceCharNo, {text});
}

ECvpUnexpectedToken TCvpScanner::UnexpectedText(const std::u16string& Expected, const std::u16string& Found) const {
  return ECvpUnexpectedToken(56, FSourceUnitName, CurrentLineText(), FSourceLineNo, FSourceCharNo, {Expected, Found});
}

ECvpUnexpectedToken TCvpScanner::CreateUnexpectedTokenException(const std::u16string& StringFound,
                                                                TCvpTokenType ExpectedTokenType) const {
  return UnexpectedText(TokenTypeText(ExpectedTokenType), StringFound);
}

ECvpUnexpectedToken TCvpScanner::CreateUnexpectedTokenException(const std::u16string& ExpectedIdentifier) const {
  return UnexpectedText(ExpectedIdentifier, FCurrentTokenString);
}

ECvpMemberExpected TCvpScanner::MemberExpected(const std::u16string& ClassName, bool IsStatic, int16_t ClassId) const {
  return ECvpMemberExpected(FSourceUnitName, CurrentLineText(), FSourceLineNo, FSourceCharNo, FCurrentTokenString,
                            ClassName, IsStatic, ClassId);
}

void TCvpScanner::UnexpectedToken(const std::u16string& StringFound, TCvpTokenType ExpectedTokenType) const {
  throw CreateUnexpectedTokenException(StringFound, ExpectedTokenType);
}

std::u16string TCvpScanner::TokenTypeText(TCvpTokenType TokenType) {
  switch (TokenType) {
    case tptNone:
      return u"End of input";
    case tptIdentifier:
      return u"Identifier";
    case tptNumericLiteral:
      return u"Number";
    case tptStringLiteral:
      return u"String";
    default:
      // Symbols have no entry in the table, so for them the result is empty.
      for (int i = 0; i < CVP_STATEMENT_KEYWORD_COUNT; ++i)
        if (CvpKeywords[i].Token == TokenType) return std::u16string(CvpKeywords[i].Text);
      return u"";
  }
}

bool TCvpScanner::IsValidIdentifier(const std::u16string& Text) { return CheckIdentifierName(Text) == 0; }

std::u16string TCvpScanner::MakeValidIdentifier(const std::u16string& Text) {
  if (Text.empty()) return Text;
  std::u16string result = IsIdentStart(Text[0]) ? std::u16string(1, Text[0]) : u"I_" + std::u16string(1, Text[0]);
  for (size_t i = 1; i < Text.size(); ++i) result += IsIdentChar(Text[i]) ? Text[i] : u'_';
  return result;
}

// Works on a scanner of its own, so no caller's position is disturbed. Replacing qty by total in
// "qty:=qty+1" gives "total := total + 1". Text that does not scan raises the same exceptions as
// ReadNextToken.
std::u16string TCvpScanner::ReplaceIdentifier(const std::u16string& Text, const std::u16string& Ident1,
                                              const std::u16string& Ident2) {
  TCvpScanner scanner;
  scanner.Initialize(Text, u"");
  std::u16string result;
  for (scanner.ReadNextToken(false); scanner.FCurrentTokenType != tptNone; scanner.ReadNextToken(false)) {
    if (!result.empty()) result += u' ';
    // This refers to the scanner's own string and holds the token only until the next
    // ReadNextToken.
    const std::u16string& token = scanner.FCurrentTokenString;
    switch (scanner.FCurrentTokenType) {
      case tptIdentifier:
        result += IdentifierSource(CompareIdentifiers(token, Ident1) == 0 ? Ident2 : token);
        break;
      case tptStringLiteral:
        result += QuoteStringLiteral(token);
        break;
      default:
        result += token;
    }
  }
  return result;
}

// The kind of literal is told from its separators, counted first. When an exception is raised,
// DataType has not been assigned.
void LiteralToValue(const std::u16string& Text, TCvxDataValue& Value, const TCvxDataType*& DataType) {
  int underscores = 0, colons = 0, dots = 0;
  for (char16_t c : Text) {
    underscores += c == u'_';
    colons += c == u':';
    dots += c == u'.';
  }
  TCvxDataType::InitValue(Value);
  TCvxTimeStamp stamp;
  // All three date and time forms are parsed in one place, before the branches below read stamp.
  const bool isStamp = underscores > 0 || dots == 2 || colons > 0;
  if (isStamp && StrToTimeStamp(Text, stamp) != 0) throw ECvxEngine(158, Text);
  int64_t integer = 0;
  double real = 0;
  // The order of the tests decides. A date with a time can hold dots and colons as well, so "_" is
  // tested first; then 1.2.2024 with two dots is a date, 12:30 a time, and 1.5 with one dot falls
  // through to the numbers.
  if (underscores > 0) {
    DataType = TCvxDataType::GetCorvoPLDataType(ctDateTime);
    DataType->SetTimeStamp(Value, stamp);
  } else if (dots == 2) {
    DataType = TCvxDataType::GetCorvoPLDataType(ctDate);
    DataType->SetDate(Value, stamp.Date);
  } else if (colons > 0) {
    DataType = TCvxDataType::GetCorvoPLDataType(ctTime);
    DataType->SetTime(Value, MsToTicks(stamp.Time));
  } else if (CompareIdentifiers(Text, u"true") == 0 || CompareIdentifiers(Text, u"false") == 0) {
    DataType = TCvxDataType::GetCorvoPLDataType(ctBoolean);
    DataType->SetInteger(Value, CompareIdentifiers(Text, u"true") == 0 ? 1 : 0);
  } else if (dots > 2) {
    throw ECvxEngine(41, Text);
  } else if (TryStrToBigInt(Text, integer)) {
    DataType = TCvxDataType::GetCorvoPLDataType(ctInt64);
    DataType->SetInteger(Value, integer);
  } else if (TryStrToFloatPoint(Text, real)) {
    DataType = TCvxDataType::GetCorvoPLDataType(ctFloat);
    DataType->SetDouble(Value, real);
  } else {
    throw ECvxEngine(46, Text);
  }
}
