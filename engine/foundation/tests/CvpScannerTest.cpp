/*
 * Runs TCvpScanner over short texts and compares its tokens, positions and errors with expected
 * ones, then checks how LiteralToValue turns literals into typed values. The scanner is a cursor:
 * Initialize gives it a text and a unit name, a read call moves it on, and the getters describe
 * the token it stands on, tptNone at the end. ReadNextToken splits statements; ReadNextFormat
 * splits output text with $ marks and dotted commands. Scan and ScanFormat collect whole streams
 * for the table tests, while the other tests step a scanner by hand, each step starting where the
 * last one stopped.
 */
#include "CvpScanner.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/foundation/CvxDateTime.h"
#include "platform/rtl/Unicode.h"

namespace {

// Equality needs the same type and the same text, letter case included, so a keyword has to come
// back exactly as it was written in the source.
struct Token {
  TCvpTokenType Type;
  std::u16string Text;
  bool operator==(const Token&) const = default;
};

// gtest prints the tokens of a failed vector comparison with this operator: the type as its
// number, the text as UTF-8.
std::ostream& operator<<(std::ostream& os, const Token& t) {
  return os << "{" << int(t.Type) << ", \"" << Utf16ToUtf8(t.Text) << "\"}";
}

// Initialize alone does not deliver a token, so the first read stands before the loop test. The
// closing tptNone is not stored, and a text without tokens gives an empty vector. Scan errors pass
// through to the caller as exceptions.
std::vector<Token> Scan(const std::u16string& Text, bool LineBreakIsToken = false) {
  TCvpScanner s;
  s.Initialize(Text, u"Unit");
  std::vector<Token> tokens;
  for (s.ReadNextToken(LineBreakIsToken); s.CurrentTokenType() != tptNone; s.ReadNextToken(LineBreakIsToken))
    tokens.push_back({s.CurrentTokenType(), s.CurrentTokenString()});
  return tokens;
}

// The same loop in format mode, where blanks belong to the text and a dot command counts at the
// start of a line.
std::vector<Token> ScanFormat(const std::u16string& Text) {
  TCvpScanner s;
  s.Initialize(Text, u"Job");
  std::vector<Token> tokens;
  for (s.ReadNextFormat(); s.CurrentTokenType() != tptNone; s.ReadNextFormat())
    tokens.push_back({s.CurrentTokenType(), s.CurrentTokenString()});
  return tokens;
}

std::string U8(const std::u16string& S) { return Utf16ToUtf8(S); }

}  // namespace

// Operators take the longest match, so "<>" is one token and not "<" and ">". A minus directly
// after a name belongs to it: "x-1" is one identifier, and only the blanks in "x - 1" make it a
// subtraction.
TEST(CvpScanner, StatementTokenStreams) {
  const Token a{tptIdentifier, u"a"}, b{tptIdentifier, u"b"};
  // Text holds the token without its marks: quotes, braces and a leading $ are gone, and a doubled
  // quote has become one. Braces and $ do not hide a keyword, so "{end}" is still tptEnd. Two dots
  // start a comment up to the line end. Times and dates are single numeric literals, but "7a"
  // splits into 7 and a.
  struct Case {
    std::u16string Text;
    std::vector<Token> Expected;
  } cases[] = {
      {u"a<>b", {a, {tptNotEqual, u"<>"}, b}},
      {u"a#b", {a, {tptNotEqual, u"#"}, b}},
      {u"a<=b", {a, {tptLessOrEqual, u"<="}, b}},
      {u"a>=b>a<b", {a, {tptGreaterOrEqual, u">="}, b, {tptGreaterThan, u">"}, a, {tptLessThan, u"<"}, b}},
      {u"a:=b:a", {a, {tptAssignment, u":="}, b, {tptColon, u":"}, a}},
      {u"x-1", {{tptIdentifier, u"x-1"}}},
      {u"x - 1", {{tptIdentifier, u"x"}, {tptMinus, u"-"}, {tptNumericLiteral, u"1"}}},
      {u"(a,b);[a]*b/a+b=a",
       {{tptLeftParenthesis, u"("}, a, {tptComma, u","}, b, {tptRightParenthesis, u")"}, {tptSemicolon, u";"},
        {tptLeftBracket, u"["}, a, {tptRightBracket, u"]"}, {tptAsterisk, u"*"}, b, {tptSlash, u"/"}, a,
        {tptPlus, u"+"}, b, {tptEqual, u"="}, a}},
      {u"a.b .. the rest is a comment\nb", {a, {tptDot, u"."}, b, b}},
      {u"1.5 12:30 24.12.2017 7a",
       {{tptNumericLiteral, u"1.5"}, {tptNumericLiteral, u"12:30"}, {tptNumericLiteral, u"24.12.2017"},
        {tptNumericLiteral, u"7"}, a}},
      {u"'It''s' \"don't\" ''", {{tptStringLiteral, u"It's"}, {tptStringLiteral, u"don't"}, {tptStringLiteral, u""}}},
      {u"{end} {my table} $if $Name", {{tptEnd, u"end"}, {tptIdentifier, u"my table"}, {tptIf, u"if"},
                                        {tptIdentifier, u"Name"}}},
      {u"IF x Then ELSIF elseif EndProc", {{tptIf, u"IF"}, {tptIdentifier, u"x"}, {tptThen, u"Then"},
                                           {tptElseif, u"ELSIF"}, {tptElseif, u"elseif"},
                                           {tptEndProcedure, u"EndProc"}}},
      {u"RJust cjust LJust header each", {{tptRForm, u"RJust"}, {tptCForm, u"cjust"}, {tptLForm, u"LJust"},
                                          {tptIdentifier, u"header"}, {tptIdentifier, u"each"}}},
      {u"Größe Straße-1 Äpfel", {{tptIdentifier, u"Größe"}, {tptIdentifier, u"Straße-1"}, {tptIdentifier, u"Äpfel"}}},
      {u" \t\r\n\x01 ", {}},
  };
  // The last case holds nothing but blanks and control characters, so its expected stream is
  // empty.
  for (const auto& c : cases) EXPECT_EQ(Scan(c.Text), c.Expected) << U8(c.Text);
}

// The keyword table has two parts: statement keywords first, then the words that count in format
// mode, starting with "data". A new keyword has to go into the right part, and the count has to
// follow.
TEST(CvpScanner, EveryStatementKeywordScansToItsToken) {
  for (int i = 0; i < CVP_STATEMENT_KEYWORD_COUNT; ++i) {
    const std::u16string text(CvpKeywords[i].Text);
    EXPECT_EQ(Scan(text), (std::vector<Token>{{CvpKeywords[i].Token, text}})) << U8(text);
  }
  // These three checks pin the table's size, the first entry after the statement part and the last
  // entry, so an insertion or a move shows up here.
  EXPECT_EQ(CvpKeywords.size(), 44u);
  EXPECT_EQ(CvpKeywords[CVP_STATEMENT_KEYWORD_COUNT].Text, u"data");
  EXPECT_EQ(CvpKeywords.back().Token, tptSetFont);
}

TEST(CvpScanner, LinesColumnsAndNewLineFlags) {
  TCvpScanner s;
  s.Initialize(u"a\r\n  bb\n\tc .. x\r\rd", u"Unit");
  // Position is the token's first character counted from 1 over the whole text: bb has index 5 and
  // so position 6. NewLine tells that a line break came before the token, which is false for the
  // very first one.
  struct Step {
    std::u16string Text;
    int32_t Line, Column;
    bool NewLine;
    int32_t Position;
  } steps[] = {{u"a", 1, 1, false, 1}, {u"bb", 2, 3, true, 6}, {u"c", 3, 2, true, 10}, {u"d", 5, 1, true, 18}};
  for (const auto& step : steps) {
    s.ReadNextToken(false);
    EXPECT_EQ(s.CurrentTokenString(), step.Text);
    EXPECT_EQ(s.SourceLineNo(), step.Line) << U8(step.Text);
    EXPECT_EQ(s.SourceCharNo(), step.Column) << U8(step.Text);
    EXPECT_EQ(s.CurrentIsNewLine(), step.NewLine) << U8(step.Text);
    EXPECT_EQ(s.CurrentTokenPosition(), step.Position) << U8(step.Text);
  }
  // Reading at the end gives tptNone with an empty text, not the text of the last token.
  s.ReadNextToken(false);
  EXPECT_EQ(s.CurrentTokenType(), tptNone);
  EXPECT_EQ(s.CurrentTokenString(), u"");
}

// With line breaks as tokens, each break is delivered on its own with its original characters, so
// an empty line gives two in a row.
TEST(CvpScanner, LineBreaksAsTokens) {
  const Token a{tptIdentifier, u"a"}, b{tptIdentifier, u"b"};
  EXPECT_EQ(Scan(u"a\r\nb", true), (std::vector<Token>{a, {tptNewLine, u"\r\n"}, b}));
  EXPECT_EQ(Scan(u"a\rb\n\nb", true),
            (std::vector<Token>{a, {tptNewLine, u"\r"}, b, {tptNewLine, u"\n"}, {tptNewLine, u"\n"}, b}));
  // The comment ends before the line break, so the break is still delivered.
  EXPECT_EQ(Scan(u"a .. note\r\nb", true), (std::vector<Token>{a, {tptNewLine, u"\r\n"}, b}));

  TCvpScanner s;
  s.Initialize(u"a\r\nb", u"Unit");
  s.ReadNextToken(true);
  s.ReadNextToken(true);
  EXPECT_EQ(s.SourceLineNo(), 2);
  s.ReadNextToken(true);
  EXPECT_EQ(s.CurrentTokenString(), u"b");
  // The break was already handed out as a token, so b does not report it a second time.
  EXPECT_FALSE(s.CurrentIsNewLine());
  EXPECT_EQ(s.SourceLineNo(), 2);
}

// The exception carries unit, line, column and the whole source line, so the caller can show the
// spot without the scanner. In the first case ß is the fifth character of "  b ß": it may stand
// inside a name but cannot begin one.
TEST(CvpScanner, ScanErrorsCarryTheirPosition) {
  struct Case {
    std::u16string Text;
    // The unclosed brace is reported at the column where it opened, whereas the lone $ is reported
    // one past it, at column 2, where the name is missing.
    std::string Message;
    int32_t Line, Column;
    std::u16string Line_;
  } cases[] = {
      {u"a\r\n  b ß", "\"Identifier\" expected but \"ß\" found", 2, 5, u"  b ß"},
      {u"x _y", "\"Identifier\" expected but \"_\" found", 1, 3, u"x _y"},
      {u"a {open", "\"}\" expected but \"EOL\" found", 1, 3, u"a {open"},
      {u"a\n$", "\"Identifier\" expected but \"End of input\" found", 2, 2, u"$"},
      {u"b & c", "\"Identifier\" expected but \"&\" found", 1, 3, u"b & c"},
  };
  for (const auto& c : cases) {
    TCvpScanner s;
    s.Initialize(c.Text, u"Modul");
    try {
      // Five reads are more than any of these texts needs to reach its error.
      for (int i = 0; i < 5; ++i) s.ReadNextToken(false);
      ADD_FAILURE() << "no error for " << U8(c.Text);
    } catch (const ECvpUnexpectedToken& e) {
      EXPECT_EQ(e.Code(), 56);
      EXPECT_EQ(U8(e.Message()), c.Message);
      EXPECT_EQ(e.ErrorUnitName(), u"Modul");
      EXPECT_EQ(e.ErrorLineNo(), c.Line) << U8(c.Text);
      EXPECT_EQ(e.ErrorCharNo(), c.Column) << U8(c.Text);
      EXPECT_EQ(e.ErrorLine(), c.Line_) << U8(c.Text);
    }
  }
}

TEST(CvpScanner, UnterminatedStringIsAPlainError) {
  // A line break ends the search for the closing quote, and the doubled quote in 'it'' counts as a
  // character of the string, so that literal stays open too.
  for (const char16_t* text : {u"'abc", u"\"abc\r\ndef\"", u"'it''"}) {
    TCvpScanner s;
    s.Initialize(text, u"Unit");
    try {
      s.ReadNextToken(false);
      ADD_FAILURE() << U8(text);
    } catch (const ERtlException& e) {
      EXPECT_EQ(e.Message(), u"Unterminated string");
    }
  }
}

TEST(CvpScanner, FormatModeTokenStreams) {
  // Text runs keep their blanks, and line breaks are always tokens in this mode. Within "Total:
  // $$5 $" the doubled $ stands for one dollar sign, while the single $ at the end is an output
  // mark.
  struct Case {
    std::u16string Text;
    std::vector<Token> Expected;
  } cases[] = {
      {u"Total: $$5 $", {{tptText, u"Total: $5 "}, {tptOutputFormat, u"$"}}},
      {u"$$5", {{tptText, u"$"}, {tptOutputFormat, u"$"}, {tptText, u"5"}}},
      {u"$", {{tptOutputFormat, u"$"}}},
      {u".header\r\nName: $\r\n.skip x.y",
       {{tptHeader, u"header"}, {tptNewLine, u"\r\n"}, {tptText, u"Name: "}, {tptOutputFormat, u"$"},
        {tptNewLine, u"\r\n"}, {tptDottedIdentifier, u"skip"}, {tptText, u" x.y"}}},
      {u".Prologue\n.DATA\n.{set font}\n.setfont", {{tptPrologue, u"Prologue"}, {tptNewLine, u"\n"},
                                                   {tptData, u"DATA"}, {tptNewLine, u"\n"},
                                                   {tptDottedIdentifier, u"set font"}, {tptNewLine, u"\n"},
                                                   {tptSetFont, u"setfont"}}},
      {u".epilogue .footer .font", {{tptEpilogue, u"epilogue"}, {tptText, u" .footer .font"}}},
      {u".if", {{tptDottedIdentifier, u"if"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanFormat(c.Text), c.Expected) << U8(c.Text);
}

// The steps share one cursor and must stay in this order, as each reads on from where the one
// before it stopped.
TEST(CvpScanner, ReadingToACharacterATokenOrTheLineEnd) {
  TCvpScanner s;
  s.Initialize(u"a , b ; rest|of line\r\n\r\nnext", u"Unit");
  s.ReadNextToken(false);
  std::u16string text;
  // The result is put together from token texts, beginning with the current token, each followed
  // by one blank. The semicolon is not part of it but becomes the current token.
  s.ReadToToken(tptSemicolon, text);
  EXPECT_EQ(text, u"a , b ");
  EXPECT_EQ(s.CurrentTokenType(), tptSemicolon);
  // The text begins right after the semicolon with its blank and stops before the bar, which stays
  // unread and opens the next text.
  s.ReadToChar(u'|');
  EXPECT_EQ(s.CurrentTokenType(), tptText);
  EXPECT_EQ(s.CurrentTokenString(), u" rest");
  // There is no # in the rest of the line, so the line end stops the reading.
  s.ReadToChar(u'#');
  EXPECT_EQ(s.CurrentTokenString(), u"|of line");
  // The line number is still 1 here; the next read passes the break and the empty line.
  s.ReadToNewLine();
  EXPECT_EQ(s.SourceLineNo(), 1);
  s.ReadNextToken(false);
  EXPECT_EQ(s.CurrentTokenString(), u"next");

  s.Initialize(u"x 'lit' y", u"Unit");
  s.ReadNextToken(false);
  // With tptNone as the target everything up to the end is taken. The string literal loses its
  // quotes, and the blank after y is added, for the source has none there.
  s.ReadToToken(tptNone, text);
  EXPECT_EQ(text, u"x lit y ");
}

// A skip first checks the current token and then reads the next. When the check fails it throws
// and the cursor stays, which is why x can be tested again after the failed skip.
TEST(CvpScanner, SkippingChecksTheToken) {
  TCvpScanner s;
  s.Initialize(u"for each x; 3", u"Unit");
  s.ReadNextToken(false);
  s.SkipToken(tptFor);
  EXPECT_TRUE(s.IsIdentifier(u"EACH"));
  s.SkipIdentifier(u"each");
  EXPECT_THROW(s.SkipIdentifier(u"from"), ECvpUnexpectedToken);
  try {
    s.CheckTokenType(tptThen);
    ADD_FAILURE();
  } catch (const ECvpUnexpectedToken& e) {
    EXPECT_EQ(U8(e.Message()), "\"then\" expected but \"x\" found");
    // The position is that of the offending token: x is the tenth character.
    EXPECT_EQ(e.ErrorCharNo(), 10);
  }
  s.SkipToken(tptIdentifier);
  try {
    // Skipping tptNone demands the end of the text, and a semicolon is still current.
    s.SkipToken(tptNone);
    ADD_FAILURE();
  } catch (const ECvpUnexpectedToken& e) {
    EXPECT_EQ(U8(e.Message()), "\"End of input\" expected but \";\" found");
  }
  s.Initialize(u"$x", u"Job");
  s.ReadNextFormat();
  // SkipFormat reads on in format mode, so x arrives as text and not as an identifier.
  s.SkipFormat(tptOutputFormat);
  EXPECT_EQ(s.CurrentTokenType(), tptText);
}

// A saved state covers the position, the current token and the line number. Restoring or clearing
// uses it up, and doing either without a saved state breaks a precondition.
TEST(CvpScanner, BackTrackingRestoresPositionTokenAndLine) {
  TCvpScanner s;
  s.Initialize(u"a\r\nb\r\nc", u"Unit");
  s.ReadNextToken(false);
  s.SaveState();
  s.ReadNextToken(false);
  s.ReadNextToken(false);
  EXPECT_EQ(s.SourceLineNo(), 3);
  s.RestoreState();
  EXPECT_EQ(s.CurrentTokenString(), u"a");
  EXPECT_EQ(s.SourceLineNo(), 1);
  s.ReadNextToken(false);
  EXPECT_EQ(s.CurrentTokenString(), u"b");
  EXPECT_EQ(s.SourceLineNo(), 2);
  s.SaveState();
  s.ReadNextToken(false);
  // ClearState gives up the way back but leaves the current token alone.
  s.ClearState();
  EXPECT_EQ(s.CurrentTokenString(), u"c");
  EXPECT_THROW(s.RestoreState(), EkqPreconditionFailed);
  EXPECT_THROW(s.ClearState(), EkqPreconditionFailed);

  s.Initialize(u"alpha\r\nbeta", u"Unit");
  s.ReadNextToken(false);
  // StepBack needs no saved state: the next read delivers the same token again, here even with a
  // different line break setting.
  s.StepBack();
  s.ReadNextToken(true);
  EXPECT_EQ(s.CurrentTokenString(), u"alpha");
  s.ReadNextToken(true);
  s.StepBack();
  s.ReadNextToken(true);
  EXPECT_EQ(s.CurrentTokenType(), tptNewLine);
  EXPECT_EQ(s.SourceLineNo(), 2);
}

// The token that covers the given line and column turns into tptBreakingSymbol, and so does every
// later one up to the end of the text. In "ab.cd" column 2 lies in ab, column 3 on the dot and
// column 4 in cd. With 0, 0, or a column beyond the line's end, nothing changes.
TEST(CvpScanner, BreakingSymbolMarksTheCodeCompletionPoint) {
  struct Case {
    int32_t Line, Column;
    std::vector<TCvpTokenType> Expected;
  } cases[] = {
      {0, 0, {tptIdentifier, tptDot, tptIdentifier, tptIdentifier, tptNone}},
      {1, 2, {tptBreakingSymbol, tptBreakingSymbol, tptBreakingSymbol, tptBreakingSymbol, tptNone}},
      {1, 3, {tptIdentifier, tptBreakingSymbol, tptBreakingSymbol, tptBreakingSymbol, tptNone}},
      {1, 4, {tptIdentifier, tptDot, tptBreakingSymbol, tptBreakingSymbol, tptNone}},
      {2, 9, {tptIdentifier, tptDot, tptIdentifier, tptIdentifier, tptNone}},
  };
  for (const auto& c : cases) {
    TCvpScanner s;
    s.Initialize(u"ab.cd\r\nxyz", u"Unit");
    s.SetBreakingSymbol(c.Line, c.Column);
    std::vector<TCvpTokenType> types;
    // Four tokens and the end; tptNone stays as it is, so a reading loop still stops.
    for (int i = 0; i < 5; ++i) {
      s.ReadNextToken(false);
      types.push_back(s.CurrentTokenType());
    }
    EXPECT_EQ(types, c.Expected) << c.Line << ":" << c.Column;
  }
}

// The largest 64-bit value must come through exactly. 1.5 is a numeric literal but no integer, so
// it fails with the same error as a name.
TEST(CvpScanner, CurrentInteger) {
  TCvpScanner s;
  s.Initialize(u"42 9223372036854775807 1.5 x", u"Unit");
  s.ReadNextToken(false);
  EXPECT_EQ(s.GetCurrentInteger(), 42);
  s.ReadNextToken(false);
  EXPECT_EQ(s.GetCurrentInteger(), INT64_MAX);
  for (const char* found : {"1.5", "x"}) {
    s.ReadNextToken(false);
    try {
      s.GetCurrentInteger();
      ADD_FAILURE() << found;
    } catch (const ECvpUnexpectedToken& e) {
      EXPECT_EQ(e.Code(), 56);
      EXPECT_EQ(U8(e.Message()), std::string("\"Integer\" expected but \"") + found + "\" found");
    }
  }
}

// The Create functions and MemberExpected return the exception, filled with the current token's
// position, and leave the throw to the caller.
TEST(CvpScanner, BuiltExceptions) {
  TCvpScanner s;
  s.Initialize(u"x := 1\r\n  obj.Foo + 2", u"Calc");
  // The sixth token is Foo, after x, :=, 1, obj and the dot.
  for (int i = 0; i < 6; ++i) s.ReadNextToken(false);
  ASSERT_EQ(s.CurrentTokenString(), u"Foo");

  const ECvpSyntaxError syntax = s.CreateSyntaxError(u"%d operands", {3});
  EXPECT_EQ(syntax.Code(), 25);
  EXPECT_EQ(U8(syntax.Message()), "Syntax error in expression \"3 operands\"");
  EXPECT_EQ(syntax.ErrorLineNo(), 2);
  EXPECT_EQ(syntax.ErrorCharNo(), 7);
  EXPECT_EQ(syntax.ErrorLine(), u"  obj.Foo + 2");
  // Without arguments the text is not treated as a format, so its percent signs survive.
  EXPECT_EQ(U8(s.CreateSyntaxError(u"100% %s", {}).Message()), "Syntax error in expression \"100% %s\"");

  // The member's name in the message comes from the current token; class name, static flag and
  // class id are passed in.
  const ECvpMemberExpected member = s.MemberExpected(u"TFile", true, 7);
  EXPECT_EQ(member.Code(), 136);
  EXPECT_EQ(U8(member.Message()), "\"Foo\" is not a method or property of class \"TFile\"");
  EXPECT_TRUE(member.IsStatic);
  EXPECT_EQ(member.ClassId, 7);
  EXPECT_EQ(member.ExpectedDataType, nullptr);
  EXPECT_EQ(member.ErrorUnitName(), u"Calc");

  // Here the caller names the found token and the expected type. An assignment has no text of its
  // own, hence the empty quotes.
  EXPECT_EQ(U8(s.CreateUnexpectedTokenException(u"Foo", tptAssignment).Message()), "\"\" expected but \"Foo\" found");
  // With one argument it is the expected text, and the current token is taken as the found one.
  EXPECT_EQ(U8(s.CreateUnexpectedTokenException(u"Procedure").Message()), "\"Procedure\" expected but \"Foo\" found");
  // UnexpectedToken throws by itself instead of returning the exception.
  EXPECT_THROW(s.UnexpectedToken(u"Foo", tptEnd), ECvpUnexpectedToken);
}

// These texts fill the "expected" part of messages. Both spellings, elsif and elseif, share one
// type and so one text; types without a text give an empty string.
TEST(CvpScanner, TokenTypeTexts) {
  struct Case {
    TCvpTokenType Type;
    const char16_t* Text;
  } cases[] = {{tptNone, u"End of input"}, {tptIdentifier, u"Identifier"}, {tptNumericLiteral, u"Number"},
               {tptStringLiteral, u"String"}, {tptElseif, u"elseif"},     {tptRForm, u"RJust"},
               {tptSemicolon, u""},           {tptHeader, u""},           {tptWhile, u"while"}};
  for (const auto& c : cases) EXPECT_EQ(TCvpScanner::TokenTypeText(c.Type), c.Text) << int(c.Type);
}

// A valid name begins with a letter other than ß, goes on with letters, digits, underscores or
// minus signs, and has at most 40 characters.
TEST(CvpScanner, IdentifierChecks) {
  struct Case {
    std::u16string Text;
    bool Valid;
    // Other characters turn into underscores, and a name with a wrong beginning gets "I_" in
    // front, so "9a" becomes "I_9a". The empty text and the 41 letters come back unchanged.
    std::u16string Made;
  } cases[] = {
      {u"Kunden", true, u"Kunden"},      {u"Größe", true, u"Größe"},     {u"Straße-1", true, u"Straße-1"},
      {u"_x", false, u"I__x"},           {u"9a", false, u"I_9a"},        {u"a b", false, u"a_b"},
      {u"", false, u""},                 {u"ß", false, u"I_ß"},          {u"x.y$", false, u"x_y_"},
      {std::u16string(40, u'a'), true, std::u16string(40, u'a')},
      {std::u16string(41, u'a'), false, std::u16string(41, u'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TCvpScanner::IsValidIdentifier(c.Text), c.Valid) << U8(c.Text);
    EXPECT_EQ(TCvpScanner::MakeValidIdentifier(c.Text), c.Made) << U8(c.Text);
  }
}

// The text is rebuilt from its tokens, with one blank between them, so comments and line breaks
// are lost and strings get double quotes. Only a whole identifier is replaced, in any letter case:
// NameX and {Upper(Name)} stay. Braces return where the name needs them.
TEST(CvpScanner, ReplaceIdentifier) {
  struct Case {
    std::u16string Text, Old, New, Expected;
  } cases[] = {
      {u"Name+ NAME*2", u"name", u"Vorname", u"Vorname + Vorname * 2"},
      {u"a.Name .. note\r\n<>  'It''s'", u"Name", u"N", u"a . N <> \"It's\""},
      {u"Name, NameX,-Name:10", u"Name", u"Nom", u"Nom , NameX , - Nom : 10"},
      {u"{old col} + x", u"old col", u"new col", u"{new col} + x"},
      {u"if {Upper(Name)} then", u"Name", u"N", u"if {Upper(Name)} then"},
      {u"", u"a", u"b", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TCvpScanner::ReplaceIdentifier(c.Text, c.Old, c.New), c.Expected) << U8(c.Text);
  // A string with both kinds of quote fits into neither, so it is written as two literals joined
  // by a plus, each in the quotes it does not contain.
  EXPECT_EQ(TCvpScanner::ReplaceIdentifier(u"'a\"b''c' + x", u"x", u"y"), u"'a\"b'+\"'c\" + y");
}

// The form of the literal picks the type: two dots make a date, a colon a time, an underscore
// between them a timestamp, one dot or an exponent a float.
TEST(CvpLiteralToValue, TypesAndValues) {
  using CvxData::TCvxDataType;
  TCvxDataValue v;
  const TCvxDataType* t = nullptr;

  LiteralToValue(u"12", v, t);
  EXPECT_EQ(t, TCvxDataType::GetCorvoPLDataType(ctInt64));
  EXPECT_EQ(t->GetInteger(v), 12);
  // The smallest 64-bit value has no positive counterpart, so the sign has to be part of the
  // conversion.
  LiteralToValue(u"-9223372036854775808", v, t);
  EXPECT_EQ(t->GetInteger(v), INT64_MIN);
  LiteralToValue(u"1.5", v, t);
  EXPECT_EQ(t, TCvxDataType::GetCorvoPLDataType(ctFloat));
  EXPECT_EQ(t->GetDouble(v), 1.5);
  LiteralToValue(u"1e5", v, t);
  EXPECT_EQ(t->GetDouble(v), 100000);
  // One more than the largest 64-bit integer changes to float instead of failing.
  LiteralToValue(u"9223372036854775808", v, t);
  EXPECT_EQ(t->ColumnType(), ctFloat);
  LiteralToValue(u"24.12.2017", v, t);
  EXPECT_EQ(t, TCvxDataType::GetCorvoPLDataType(ctDate));
  EXPECT_EQ(t->GetDate(v), EncodePackedDate(2017, 12, 24));
  LiteralToValue(u"12:30", v, t);
  EXPECT_EQ(t, TCvxDataType::GetCorvoPLDataType(ctTime));
  EXPECT_EQ(t->GetTime(v), 12 * TicksPerHour + 30 * TicksPerMinute);
  LiteralToValue(u"24.12.2017_12:30", v, t);
  EXPECT_EQ(t, TCvxDataType::GetCorvoPLDataType(ctDateTime));
  // The time part is given in milliseconds here, 750 minutes times 60000, unlike the ticks of the
  // plain time above.
  EXPECT_EQ(t->GetTimeStamp(v), MakeTimeStamp(EncodePackedDate(2017, 12, 24), (12 * 60 + 30) * 60000));
  LiteralToValue(u"TRUE", v, t);
  EXPECT_EQ(t, TCvxDataType::GetCorvoPLDataType(ctBoolean));
  EXPECT_EQ(t->GetInteger(v), 1);
  LiteralToValue(u"false", v, t);
  EXPECT_EQ(t->GetInteger(v), 0);
}

// The error follows the type that the form suggested: with two dots or a colon it is a bad
// timestamp, with fewer marks a bad number. Three dots fit no type at all.
TEST(CvpLiteralToValue, Errors) {
  struct Case {
    std::u16string Text;
    int16_t Code;
    std::string Message;
  } cases[] = {
      {u"1.2.3.4", 41, "Expression not complete"},
      {u"abc", 46, "\"abc\" is not a valid number"},
      {u"1.5x", 46, "\"1.5x\" is not a valid number"},
      {u"32.13.2017", 158, "\"32.13.2017\" is not a valid timestamp"},
      {u"25:61", 158, "\"25:61\" is not a valid timestamp"},
      {u"1.1.2000_x", 158, "\"1.1.2000_x\" is not a valid timestamp"},
  };
  for (const auto& c : cases) {
    TCvxDataValue v;
    const CvxData::TCvxDataType* t = nullptr;
    try {
      LiteralToValue(c.Text, v, t);
      ADD_FAILURE() << U8(c.Text);
    } catch (const ECvxEngine& e) {
      EXPECT_EQ(e.Code(), c.Code) << U8(c.Text);
      EXPECT_EQ(U8(e.Message()), c.Message);
    }
  }
}
