/*
 * Checks the SQL parser from the bottom up: the tokens it reads, the positions and errors it
 * reports, and its lookup tables for keywords, data types and encryption names. Most scanner tests
 * hand a text to Start or Scan, which set the text, go back to position 1 and read the first
 * token. From then on the parser's LastToken fields describe the current token, and each NextToken
 * overwrites them, so a test has to look at them before it moves on. Scan gathers these tokens
 * into a vector that is compared whole with the expected one. Settings such as IsOdbcCompatible
 * must be made before the scan starts.
 */
#include "CvxSqlParser.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/foundation/kqUtils.h"
#include "platform/rtl/Unicode.h"

namespace {

// A copy of the parser's current token, which stays valid after the parser has moved on. Equality
// covers type and text, so a keyword must also keep the spelling it had in the statement.
struct Token {
  TSqlTokenType Type;
  std::u16string Text;
  bool operator==(const Token&) const = default;
};

// Lets GoogleTest print the tokens of a failed vector comparison; the type appears as its enum
// number.
std::ostream& operator<<(std::ostream& os, const Token& t) {
  return os << "{" << int(t.Type) << ", \"" << Utf16ToUtf8(t.Text) << "\"}";
}

std::string U8(const std::u16string& S) { return Utf16ToUtf8(S); }

// Rewinds the parser and reads the first token, so an error in that token is already thrown here.
// ParameterCount is not reset, which the ODBC test relies on when it scans twice with one parser.
void Start(TSqlParser& P, const std::u16string& Text) {
  P.StatementText = Text;
  P.StatementPos = 1;
  P.NextToken();
}

// The end token stops the loop and is not stored, so a text of blanks or comments alone gives an
// empty vector. Scan errors pass through to the caller.
std::vector<Token> Scan(TSqlParser& P, const std::u16string& Text) {
  std::vector<Token> tokens;
  for (Start(P, Text); P.LastTokenType != sqltEndOfStatement; P.NextToken())
    tokens.push_back({P.LastTokenType, P.LastTokenString});
  return tokens;
}

std::vector<Token> Scan(const std::u16string& Text) {
  TSqlParser p;
  return Scan(p, Text);
}

Token Id(const char16_t* Text) { return {sqltIdentifier, Text}; }

}  // namespace

TEST(CvxSqlParser, TokenStreams) {
  // A single bar and a double bar both give this token, with the text "||" in either case.
  const Token plus{sqltPlus, u"||"};
  // The cases fix where one token ends and the next begins. "a-b" is one identifier, but "a - b"
  // is three tokens; "<=>" is one operator, while "=<" splits into "=" and "<". Doubled quotes
  // stand for one, so 'It''s' reads as It's. A leading "$" makes a name even of a keyword:
  // "$select" is the reference "select". A block comment left open swallows the rest of the text
  // without an error.
  struct Case {
    std::u16string Text;
    std::vector<Token> Expected;
  } cases[] = {
      {u"SELECT a, b FROM t WHERE x >= 1",
       {{sqltSelect, u"SELECT"}, Id(u"a"), {sqltComma, u","}, Id(u"b"), {sqltFrom, u"FROM"}, Id(u"t"),
        {sqltWhere, u"WHERE"}, Id(u"x"), {sqltEqualOrGreater, u">="}, {sqltNumber, u"1"}}},
      {u"select Distinct fulltextindex", {{sqltSelect, u"select"}, {sqltDistinct, u"Distinct"},
                                         {sqltFulltextIndex, u"fulltextindex"}}},
      {u"ASCENDING descending Numeric", {{sqltAsc, u"ASCENDING"}, {sqltDesc, u"descending"}, {sqltNull, u"Numeric"}}},
      {u"a-b a - b", {Id(u"a-b"), Id(u"a"), {sqltMinus, u"-"}, Id(u"b")}},
      {u"x||y x|y", {Id(u"x"), plus, Id(u"y"), Id(u"x"), plus, Id(u"y")}},
      {u"a<>b!=c=<d<=>e", {Id(u"a"), {sqltNotEqual, u"<>"}, Id(u"b"), {sqltNotEqual, u"!="}, Id(u"c"),
                           {sqltEqual, u"="}, {sqltLess, u"<"}, Id(u"d"), {sqltNotEqual, u"<=>"}, Id(u"e")}},
      {u"(<=)>!;%*./+", {{sqltLeftParenthesis, u"("}, {sqltEqualOrLess, u"<="}, {sqltRightParenthesis, u")"},
                         {sqltGreater, u">"}, {sqltExclamationMark, u"!"}, {sqltSemicolon, u";"}, {sqltMod, u"%"},
                         {sqltAsterisk, u"*"}, {sqltDot, u"."}, {sqltDivisor, u"/"}, {sqltPlus, u"+"}}},
      {u"'It''s' '' \"a \"\"b\"\"\" [c[[d] [e[f",
       {{sqltString, u"It's"}, {sqltString, u""}, {sqltReference, u"a \"b\""}, {sqltReference, u"c[d"},
        {sqltReference, u"e"}, Id(u"f")}},
      {u"'a\"b' \"c'd\" [x \"y\"]", {{sqltString, u"a\"b"}, {sqltReference, u"c'd"}, {sqltReference, u"x \"y\""}}},
      {u"$select $ $a-1", {{sqltReference, u"select"}, {sqltReference, u""}, {sqltReference, u"a-1"}}},
      {u":p1 :Name-2", {{sqltParameter, u"p1"}, {sqltParameter, u"Name-2"}}},
      {u"1.5e-3 12:30 1.2.2017_12:30 1E5 2e+7 7", {{sqltNumber, u"1.5e-3"}, {sqltNumber, u"12:30"},
                                                  {sqltNumber, u"1.2.2017_12:30"}, {sqltNumber, u"1E5"},
                                                  {sqltNumber, u"2e+7"}, {sqltNumber, u"7"}}},
      {u"1,5", {{sqltNumber, u"1"}, {sqltComma, u","}, {sqltNumber, u"5"}}},
      {u"äpfel Ölpreis Maß", {Id(u"äpfel"), Id(u"Ölpreis"), Id(u"Maß")}},
      {u"a -- line\n b // c\r\n c /* block \n */ d /* open", {Id(u"a"), Id(u"b"), Id(u"c"), Id(u"d")}},
      {u"a --", {Id(u"a")}},
      {u" \t\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Scan(c.Text), c.Expected) << U8(c.Text);
}

// The end token sits one past the text: "x " has two characters, so its position is 3. Reading on
// at the end gives the end token again, so a loop that reads one token too many does no harm.
TEST(CvxSqlParser, EndOfStatementToken) {
  TSqlParser p;
  Start(p, u"x ");
  p.NextToken();
  EXPECT_EQ(p.LastTokenType, sqltEndOfStatement);
  EXPECT_EQ(p.LastTokenString, u"<end of statement>");
  EXPECT_EQ(p.LastTokenPos, 3);
  p.NextToken();
  EXPECT_EQ(p.LastTokenType, sqltEndOfStatement);
}

TEST(CvxSqlParser, LocalDecimalSeparator) {
  // The separator comes from the system, so the test text is built at run time and fits whatever
  // the machine uses.
  const char16_t sep = SystemDecimalSeparator();
  const std::u16string number = std::u16string(u"1") + sep + u"5";
  TSqlParser p;
  p.AllowLocalFormats = true;
  EXPECT_EQ(Scan(p, number), (std::vector<Token>{{sqltNumber, number}}));
  // Only with a comma as separator can a number and a list be confused. In "(1,)" no digit follows
  // the comma, so it must stay a list comma and the number must end at "1".
  if (sep == u',') {
    EXPECT_EQ(Scan(p, u"IN (1,)"), (std::vector<Token>{{sqltIn, u"IN"}, {sqltLeftParenthesis, u"("},
                                                       {sqltNumber, u"1"}, {sqltComma, u","},
                                                       {sqltRightParenthesis, u")"}}));
  }
}

// Positions count from 1 over the whole text, rows and columns from 1 as well. "\r\n" is one line
// break but two positions, and a tab is one column: the second line starts at position 11, so FROM
// at 13 is column 3 and t at 18 is column 8.
TEST(CvxSqlParser, PositionsRowsColumnsAndLines) {
  TSqlParser p;
  struct Step {
    std::u16string Text;
    int32_t Pos, Row, Column;
    std::u16string Line;
  } steps[] = {
      {u"SELECT", 1, 1, 1, u"SELECT a"}, {u"a", 8, 1, 8, u"SELECT a"},       {u"FROM", 13, 2, 3, u"  FROM\tt"},
      {u"t", 18, 2, 8, u"  FROM\tt"},   {u"WHERE", 20, 3, 1, u"WHERE"},
      {u"<end of statement>", 25, 3, 6, u"WHERE"},
  };
  Start(p, u"SELECT a\r\n  FROM\tt\nWHERE");
  for (const auto& s : steps) {
    EXPECT_EQ(p.LastTokenString, s.Text);
    EXPECT_EQ(p.LastTokenPos, s.Pos) << U8(s.Text);
    EXPECT_EQ(p.LastTokenRow(), s.Row) << U8(s.Text);
    EXPECT_EQ(p.LastTokenColumn(), s.Column) << U8(s.Text);
    EXPECT_EQ(p.CurrentStatementLine(), s.Line) << U8(s.Text);
    // Moves on only after all checks, since row, column and line are those of the current token.
    p.NextToken();
  }
}

TEST(CvxSqlParser, OdbcParametersCountThroughTheParser) {
  TSqlParser p;
  // This setting switches the parameter syntax: with it "?" is accepted and ":a" refused, without
  // it the other way round, as the cases of ScanErrors show.
  p.IsOdbcCompatible = true;
  EXPECT_EQ(Scan(p, u"a = ? AND b = ?"),
            (std::vector<Token>{Id(u"a"), {sqltEqual, u"="}, {sqltParameter, u"Param1"}, {sqltAnd, u"AND"}, Id(u"b"),
                                {sqltEqual, u"="}, {sqltParameter, u"Param2"}}));
  // The second text goes on counting at 3, because the count belongs to the parser and not to the
  // text.
  EXPECT_EQ(Scan(p, u"?"), (std::vector<Token>{{sqltParameter, u"Param3"}}));
  EXPECT_EQ(p.ParameterCount, 3);
}

// The reported column need not be that of the character in the message: in "x = 12abc" the message
// names "a", but column 5 is where the number starts. A quote or bracket left open is reported at
// the last character of the text: "x [ab\n" gives row 1, column 6, the line break itself.
TEST(CvxSqlParser, ScanErrors) {
  struct Case {
    std::u16string Text;
    bool Odbc;
    int16_t Code;
    std::string Message;
    int32_t Row, Column;
    std::u16string Line;
  } cases[] = {
      {u"1-2", false, 45, "The character \"-\" is not allowed here", 1, 1, u"1-2"},
      {u"x = 12abc", false, 45, "The character \"a\" is not allowed here", 1, 5, u"x = 12abc"},
      {u"x = 1e5_", false, 45, "The character \"_\" is not allowed here", 1, 5, u"x = 1e5_"},
      {u"[a]]", false, 45, "The character \"]\" is not allowed here", 1, 4, u"[a]]"},
      {u"a\n  # b", false, 45, "The character \"#\" is not allowed here", 2, 3, u"  # b"},
      {u"ß", false, 45, "The character \"ß\" is not allowed here", 1, 1, u"ß"},
      {u"_x", false, 45, "The character \"_\" is not allowed here", 1, 1, u"_x"},
      {u"a & b", false, 45, "The character \"&\" is not allowed here", 1, 3, u"a & b"},
      {u"{x}", false, 45, "The character \"{\" is not allowed here", 1, 1, u"{x}"},
      {u"a @b", false, 45, "The character \"@\" is not allowed here", 1, 3, u"a @b"},
      {u"a\x01", false, 45, "The character \"\x01\" is not allowed here", 1, 2, u"a\x01"},
      {u"x = :1", false, 45, "The character \"1\" is not allowed here", 1, 5, u"x = :1"},
      {u"x = :", false, 45, "The character \":\" is not allowed here", 1, 5, u"x = :"},
      {u"x = ?", false, 45, "The character \"?\" is not allowed here", 1, 5, u"x = ?"},
      {u"x = :a", true, 45, "The character \":\" is not allowed here", 1, 5, u"x = :a"},
      {u"'abc", false, 56, "\"'\" expected but \"<end of statement>\" found", 1, 4, u"'abc"},
      {u"SELECT\r\n\"abc", false, 56, "\"\"\" expected but \"<end of statement>\" found", 2, 4, u"\"abc"},
      {u"x [ab\n", false, 56, "\"]\" expected but \"<end of statement>\" found", 1, 6, u"x [ab"},
  };
  for (const auto& c : cases) {
    // A new parser for each case, as the one before was left in the middle of a failed scan.
    TSqlParser p;
    p.IsOdbcCompatible = c.Odbc;
    try {
      Scan(p, c.Text);
      // Reached only when Scan returns without an exception.
      ADD_FAILURE() << "no error for " << U8(c.Text);
    } catch (const ESqlParser& e) {
      EXPECT_EQ(e.Code(), c.Code) << U8(c.Text);
      EXPECT_EQ(U8(e.Message()), c.Message);
      EXPECT_EQ(e.ErrorUnitName(), u"SQL command");
      EXPECT_EQ(e.ErrorLineNo(), c.Row) << U8(c.Text);
      EXPECT_EQ(e.ErrorCharNo(), c.Column) << U8(c.Text);
      EXPECT_EQ(e.ErrorLine(), c.Line) << U8(c.Text);
      if (c.Code == 56) {
        // Code 56 must come as the derived class that carries TokenFound. The fatal check has to
        // precede the static_cast, which would be undefined for another type.
        ASSERT_NE(dynamic_cast<const ECvxSqlUnexpectedToken*>(&e), nullptr);
        EXPECT_EQ(static_cast<const ECvxSqlUnexpectedToken&>(e).TokenFound, u"<end of statement>");
      }
    }
  }
}

// Walks through one text to show which calls move on. Expect checks the token and reads the next;
// ExpectName and CheckToken only check. That is why Expect(sqltIdentifier) can still take the x
// that ExpectName has just accepted.
TEST(CvxSqlParser, ExpectingTokensAndRaisingAtTheCurrentToken) {
  TSqlParser p;
  Start(p, u"SELECT x\n  FROM 'f' [g] 3");
  p.Expect(sqltSelect);
  p.ExpectName();
  p.Expect(sqltIdentifier);
  p.CheckToken(sqltFrom);
  try {
    // A failed Expect stays where it is: FROM is still the current token afterwards, and the next
    // ExpectName refuses it because a keyword is not a name.
    p.Expect(sqltWhere);
    ADD_FAILURE();
  } catch (const ECvxSqlUnexpectedToken& e) {
    EXPECT_EQ(e.Code(), 56);
    EXPECT_EQ(U8(e.Message()), "\"WHERE\" expected but \"FROM\" found");
    EXPECT_EQ(e.TokenFound, u"FROM");
    EXPECT_EQ(e.Desc, u"");
    EXPECT_EQ(e.ErrorLineNo(), 2);
    EXPECT_EQ(e.ErrorCharNo(), 3);
    EXPECT_EQ(e.ErrorLine(), u"  FROM 'f' [g] 3");
  }
  EXPECT_THROW(p.ExpectName(), ECvxSqlUnexpectedToken);
  // Moves from FROM to 'f'. A quoted string passes as a name, and so does the bracketed [g] after
  // it; the number 3 does not.
  p.NextToken();
  p.ExpectName();
  p.NextToken();
  p.ExpectName();
  p.NextToken();
  try {
    p.ExpectName();
    ADD_FAILURE();
  } catch (const ECvxSqlUnexpectedToken& e) {
    EXPECT_EQ(U8(e.Message()), "\"<name of table, index, column etc.>\" expected but \"3\" found");
  }
  try {
    // Message, Desc and position all come from the current token, the 3 at column 16 of the second
    // line.
    p.RaiseSyntaxError();
    ADD_FAILURE();
  } catch (const ESqlParser& e) {
    EXPECT_EQ(e.Code(), 25);
    EXPECT_EQ(U8(e.Message()), "Syntax error in expression \"3\"");
    EXPECT_EQ(e.Desc, u"3");
    EXPECT_EQ(e.ErrorCharNo(), 16);
  }
  try {
    p.RaiseUnknownIdentifier(u"Foo");
    ADD_FAILURE();
  } catch (const ESqlParser& e) {
    EXPECT_EQ(e.Code(), 50);
    EXPECT_EQ(U8(e.Message()), "Unknown identifier \"Foo\"");
  }
  try {
    // Called without a parser object, so row, column and line are exactly those passed in.
    TSqlParser::RaiseParseError(46, 4, 9, u"1x", u"line");
    ADD_FAILURE();
  } catch (const ESqlParser& e) {
    EXPECT_EQ(U8(e.Message()), "\"1x\" is not a valid number");
    EXPECT_EQ(e.ErrorLineNo(), 4);
    EXPECT_EQ(e.ErrorCharNo(), 9);
    EXPECT_EQ(e.ErrorLine(), u"line");
  }
  // Built from format arguments, the error fills both places of its message but leaves Desc empty,
  // unlike the syntax error above with its single text.
  const ESqlParser formatted(56, 1, 2, u"l", TkqFormatArgs{u"a", u"b"});
  EXPECT_EQ(U8(formatted.Message()), "\"a\" expected but \"b\" found");
  EXPECT_EQ(formatted.Desc, u"");
}

// Restoring brings back the token that was current at the save, with its type, text and position,
// and the following NextToken reads its successor again. There is one saved position: the save at
// b replaces the one at a, so the second restore leads to b.
TEST(CvxSqlParser, OneLevelOfBackTracking) {
  TSqlParser p;
  Start(p, u"a b c");
  p.SavePosition();
  p.NextToken();
  p.NextToken();
  EXPECT_EQ(p.LastTokenString, u"c");
  p.RestorePosition();
  EXPECT_EQ(p.LastTokenString, u"a");
  EXPECT_EQ(p.LastTokenPos, 1);
  p.NextToken();
  EXPECT_EQ(p.LastTokenString, u"b");
  p.SavePosition();
  p.NextToken();
  p.RestorePosition();
  EXPECT_EQ(p.LastTokenString, u"b");
  EXPECT_EQ(p.LastTokenType, sqltIdentifier);
}

// Where several spellings share a token, one of them is fixed for messages: ASC also for
// ASCENDING, "!=" also for "<>" and "<=>". Tokens without a fixed spelling get a description in
// angle brackets.
TEST(CvxSqlParser, TokenTexts) {
  struct Case {
    TSqlTokenType Token;
    const char16_t* Text;
  } cases[] = {
      {sqltMod, u"%"},
      {sqltAsc, u"ASC"},
      {sqltDesc, u"DESC"},
      {sqltNull, u"NULL"},
      {sqltDiv, u"DIV"},
      {sqltDivisor, u"/"},
      {sqltNotEqual, u"!="},
      {sqltSelect, u"SELECT"},
      {sqltParameter, u":"},
      {sqltPipe, u"|"},
      {sqltDataType, u"<data type>"},
      {sqltEndOfStatement, u"<end of statement>"},
      {sqltIdentifier, u"<identifier>"},
      {sqltReference, u"<name of table, index, column etc.>"},
      {sqltString, u"<string>"},
      {sqltNumber, u"<number>"},
  };
  for (const auto& c : cases) EXPECT_EQ(TSqlParser::TokenText(c.Token), c.Text) << int(c.Token);
}

TEST(CvxSqlParser, KeywordTable) {
  EXPECT_EQ(SqlKeywordTable.front().Text, u"ACTION");
  EXPECT_EQ(SqlKeywordTable.back().Text, u"WHERE");
  for (const TSqlKeyword& k : SqlKeywordTable) {
    std::u16string lower(k.Text);
    // The shift works for the letters A to Z only: 'S' becomes 's', but an underscore or a digit
    // would turn into another character. A keyword with such a character would need a different
    // conversion here.
    for (char16_t& c : lower) c = c - u'A' + u'a';
    // Keywords are found regardless of case, yet the token keeps the lower-case text it was given.
    EXPECT_EQ(Scan(lower), (std::vector<Token>{{k.Token, lower}})) << U8(lower);
  }
}

TEST(CvxSqlParser, DataTypeTable) {
  struct Case {
    TCvxSqlType Type;
    TCvxColumnType Column;
    const char16_t* Name;
  } cases[] = {
      {sqlNone, ctNull, u""},
      {sqlInteger, ctLongInt, u"INTEGER"},
      {sqlSmallInt, ctInt16, u"SMALLINT"},
      {sqlByte, ctByte, u"BYTE"},
      {sqlDouble, ctFloat, u"DECIMAL"},
      {sqlChar, ctString, u"CHAR"},
      {sqlVarChar, ctString, u"VARCHAR"},
      {sqlTime, ctTime, u"TIME"},
      {sqlDate, ctDate, u"DATE"},
      {sqlTimeStamp, ctDateTime, u"TIMESTAMP"},
      {sqlBoolean, ctBoolean, u"BOOLEAN"},
      {sqlAutoInc, ctRecordId, u"AUTOINC"},
      {sqlLongVarChar, ctMemo, u"LONGVARCHAR"},
      {sqlLongVarBinary, ctBlob, u"LONGVARBINARY"},
      {sqlWChar, ctWideString, u"WCHAR"},
      {sqlVarWChar, ctWideString, u"VARWCHAR"},
      {sqlLongVarWChar, ctWideMemo, u"LONGVARWCHAR"},
      {sqlBigInt, ctInt64, u"BIGINT"},
      {sqlLink, ctLink, u"LINK"},
      {sqlRelation, ctRelation, u"RELATION"},
      {sqlEnum, ctEnum, u"ENUM"},
      {sqlGuid, ctGuid, u"GUID"},
  };
  // Breaks the build when a type is added to SqlColumnTypes without a row in this list.
  static_assert(std::size(cases) == SqlColumnTypes.size());
  for (const auto& c : cases) {
    EXPECT_EQ(TSqlParser::GetCvxType(c.Type), c.Column) << int(c.Type);
    EXPECT_EQ(TSqlParser::GetSqlTypeName(c.Type), c.Name) << int(c.Type);
  }
  // Several names may lead to one type, but a type has just one name on the way back: FLOAT is
  // found as sqlDouble, whose name is DECIMAL. An unknown name such as INT gives sqlNone rather
  // than an error.
  for (const TSqlDataTypeName& t : SqlDataTypeTable) EXPECT_EQ(TSqlParser::FindSqlType(t.Name), t.SqlType);
  EXPECT_EQ(TSqlParser::FindSqlType(u"float"), sqlDouble);
  EXPECT_EQ(TSqlParser::FindSqlType(u"VarWChar"), sqlVarWChar);
  EXPECT_EQ(TSqlParser::FindSqlType(u"NUMERIC"), sqlNone);
  EXPECT_EQ(TSqlParser::FindSqlType(u"INT"), sqlNone);
}

// The result tells whether the name is known, the second argument receives the method. Both are
// needed: "NONE" and the unknown "Twofish" end with temNone alike, and only the result tells them
// apart.
TEST(CvxSqlParser, EncryptionNames) {
  struct Case {
    const char16_t* Name;
    bool Found;
    TCvxEncryptionMethod Method;
  } cases[] = {{u"default", true, temDefault},      {u"NONE", true, temNone},       {u"Protection", true, temProtection},
               {u"classic", true, temClassic},      {u"Fast", true, temFastEncrypt}, {u"BLOWFISH", true, temBlowfish},
               {u"aes", true, temRijndael},         {u"Rijndael", true, temRijndael}, {u"Twofish", false, temNone}};
  for (const auto& c : cases) {
    // Set anew in each round, so that a method found for the previous name cannot pass for this
    // one's.
    TCvxEncryptionMethod m = temNone;
    EXPECT_EQ(TSqlParser::FindSqlEncryption(c.Name, m), c.Found) << U8(c.Name);
    EXPECT_EQ(m, c.Method) << U8(c.Name);
  }
}
