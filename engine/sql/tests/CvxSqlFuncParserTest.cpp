/*
 * Runs SQL function calls, CASE and CAST texts through the function call reader and checks the SQL
 * text written back, the computed value or the error raised. The reader leaves operands,
 * conditions and data types to overridable hooks, so TTestReader supplies small versions of them
 * that work on the same parser, and thus the same current token, as the base class. Parse moves
 * the parser to the first token and chooses the entry point that fits it. It hands the parser back
 * with the expression, so that a test can also check where reading stopped.
 */
#include "engine/sql/CvxSqlFuncParser.h"

#include <gtest/gtest.h>

#include "engine/sql/tests/CvxSqlTestContext.h"
#include "platform/rtl/Unicode.h"

using CvxData::TCvxDataType;

namespace {

class TTypeNode : public ICvxSqlDataTypeNode {
 public:
  TTypeNode(TCvxSqlType SqlType, int32_t Size) : FSqlType(SqlType), FSize(Size) {}
  TCvxSqlType SqlType() const override { return FSqlType; }
  int32_t Size() const override { return FSize; }
  const TCvxDataType* GetDataType() const override {
    // Only sqlVarChar carries its size into the data type: VARCHAR(20) becomes a string type of
    // size 20, while for the other types FSize stays out of the result.
    return FSqlType == sqlVarChar ? TCvxDataType::GetStringType(ctString, true, FSize, u"", 6)
                                  : TCvxDataType::GetDataType(TSqlParser::GetCvxType(FSqlType), true, 6);
  }
  std::unique_ptr<ICvxSqlDataTypeNode> Clone() const override { return std::make_unique<TTypeNode>(FSqlType, FSize); }

 private:
  TCvxSqlType FSqlType;
  int32_t FSize;
};

// Operands are numbers, strings and column names; a condition is one
// comparison "a = b"; a type is a name with an optional size.
class TTestReader : public TSqlFunctionCallReader {
 public:
  using TSqlFunctionCallReader::TSqlFunctionCallReader;

  // Entered with the operand's first token current and left on the token behind it. A function
  // name as operand leads back into ReadSqlFunction, which is how calls nest.
  std::unique_ptr<TCvxExpression> ReadExpression() override {
    // Text and type are copied because NextToken replaces the parser's last token before they are
    // used.
    const std::u16string Text = FParser.LastTokenString;
    const TSqlTokenType Type = FParser.LastTokenType;
    if (Type == sqltIdentifier && FindSqlFunction(Text) != sftNone) {
      auto Factor = std::make_unique<TCvxSimpleFactor>();
      // ReadSqlFunction wants the function name as the current token, so this branch has to come
      // before NextToken.
      Factor->SetSqlFunction(ReadSqlFunction());
      return TCvxExpression::CreateSimple(TCvxTerm::CreateSimple(std::move(Factor)));
    }
    FParser.NextToken();
    // The decimal point decides the type: 3 becomes ctLongInt, 1.25 becomes ctFloat.
    if (Type == sqltNumber) return Lit(Text, Text.find(u'.') == std::u16string::npos ? ctLongInt : ctFloat);
    if (Type == sqltString) return Lit(Text, ctString);
    if (Type == sqltIdentifier) return Col(Text);
    FParser.RaiseSyntaxError();
  }
  std::unique_ptr<TCvxSearchCondition> ReadSearchCondition() override {
    auto Factor = std::make_unique<TCvxBooleanFactor>();
    Factor->SetExpressionLeft(ReadExpression());
    // Expect also steps past the "=", so the next ReadExpression starts on the right operand.
    FParser.Expect(sqltEqual);
    Factor->SetExpressionRight(ReadExpression());
    return TCvxSearchCondition::CreateSimple(TCvxBooleanTerm::CreateSimple(std::move(Factor)));
  }
  // Starts on the type name and ends behind the type. Without a bracket the size stays 0; for
  // VARCHAR(20) the steps are name, "(", 20, and Expect takes the ")".
  std::unique_ptr<ICvxSqlDataTypeNode> ReadDataType() override {
    const TCvxSqlType Type = TSqlParser::FindSqlType(FParser.LastTokenString);
    FParser.NextToken();
    int32_t Size = 0;
    if (FParser.LastTokenType == sqltLeftParenthesis) {
      FParser.NextToken();
      Size = std::stoi(Utf16ToUtf8(FParser.LastTokenString));
      FParser.NextToken();
      FParser.Expect(sqltRightParenthesis);
    }
    return std::make_unique<TTypeNode>(Type, Size);
  }
};

// The parser lives on the heap, so its address stays the same when the struct is moved, and it can
// still be asked for its last token after Parse returns.
struct TParsed {
  std::unique_ptr<TSqlParser> Parser = std::make_unique<TSqlParser>();
  std::unique_ptr<TCvxExpression> Expression;
};

// NextToken must run once before any reading, since the reader works from the current token. The
// SQL function table is asked before the data functions, so a name known to both is read as an SQL
// function.
TParsed Parse(const std::u16string& Text) {
  TParsed Result;
  Result.Parser->StatementText = Text;
  Result.Parser->NextToken();
  TTestReader Reader(*Result.Parser);
  auto Factor = std::make_unique<TCvxSimpleFactor>();
  // CASE is a token type of its own, and ReadCase returns a complete factor, so the factor made
  // above is not used on this path.
  if (Result.Parser->LastTokenType == sqltCase) {
    Result.Expression = TCvxExpression::CreateSimple(TCvxTerm::CreateSimple(Reader.ReadCase()));
    return Result;
  }
  const TCvxDataFunc* DataFunc = nullptr;
  if (FindSqlFunction(Result.Parser->LastTokenString) != sftNone)
    Factor->SetSqlFunction(Reader.ReadSqlFunction());
  else if (TCvxDataFunc::FindDataFunc(Result.Parser->LastTokenString, DataFunc))
    Factor->SetSqlFunction(Reader.ReadDataFunction(DataFunc));
  Result.Expression = TCvxExpression::CreateSimple(TCvxTerm::CreateSimple(std::move(Factor)));
  return Result;
}

// The expected SQL is the normalized form, not the input. LENGTH is written as CHAR_LENGTH, and
// CASE 2 WHEN 1 ... WHEN 2 becomes the comparisons 2 = 1 and 2 = 2, of which the second holds and
// gives 'b'. CAST rounds 1.9 to 2 instead of cutting it to 1.
TEST(SqlFunctionCallReader, ReadsCallsAndEvaluatesThem) {
  const struct {
    std::u16string Text;
    std::string Sql;
    std::string Value;
  } Cases[] = {
      {u"upper('abc')", "UPPER('abc')", "ABC"},
      {u"Upper('abc')", "UPPER('abc')", "ABC"},
      {u"LENGTH('abcd')", "CHAR_LENGTH('abcd')", "4"},
      {u"SUBSTRING('abcdef' FROM 3)", "SUBSTRING('abcdef' FROM 3 FOR -1)", "cdef"},
      {u"SUBSTRING('abcdef' FROM 2 FOR 3)", "SUBSTRING('abcdef' FROM 2 FOR 3)", "bcd"},
      {u"TRIM('  a  ')", "TRIM(BOTH '' FROM '  a  ')", "a"},
      {u"TRIM(LEADING 'x' FROM 'xxaxx')", "TRIM(LEADING 'x' FROM 'xxaxx')", "axx"},
      {u"TRIM(TRAILING FROM 'a  ')", "TRIM(TRAILING ' ' FROM 'a  ')", "a"},
      {u"RTRIM('a  ')", "TRIM(TRAILING '' FROM 'a  ')", "a"},
      {u"LTRIM('xxa', 'x')", "TRIM(LEADING 'x' FROM 'xxa')", "a"},
      {u"ROUND(1.25, 1)", "ROUND(1.25, 1)", "1.2"},
      {u"CAST(1.9 AS INTEGER)", "CAST(1.9 AS INTEGER)", "2"},
      {u"CAST('abc' AS VARCHAR(20))", "CAST('abc' AS VARCHAR(20))", "abc"},
      {u"CASE 2 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", "CASE WHEN 2 = 1 THEN 'a' WHEN 2 = 2 THEN 'b' END", "b"},
      {u"CASE WHEN 1 = 2 THEN 'a' ELSE 'c' END", "CASE WHEN 1 = 2 THEN 'a' ELSE 'c' END", "c"},
      {u"FILLSTR('a', 'b', 3)", "FILLSTR('a', 'b', 3)", "abb"},
  };
  TTestContext Context;
  for (const auto& Case : Cases) {
    TParsed Parsed = Parse(Case.Text);
    EXPECT_EQ(Parsed.Parser->LastTokenType, sqltEndOfStatement) << Utf16ToUtf8(Case.Text);
    // Prepare comes before the text comparison because it appends default arguments:
    // SUBSTRING('abcdef' FROM 3) then shows FOR -1, which takes the rest of the string.
    Parsed.Expression->Prepare(Context, 0, {});
    EXPECT_EQ(Utf16ToUtf8(Parsed.Expression->SqlText()), Case.Sql);
    TCvxDataValue Result;
    TCvxDataType::InitValue(Result);
    Parsed.Expression->Calculate(Result);
    EXPECT_EQ(Utf16ToUtf8(ValueText(Result, Parsed.Expression->DataType())), Case.Value) << Case.Sql;
    Parsed.Expression->DataType()->DoneValue(Result);
  }
}

TEST(SqlFunctionCallReader, CountStarAndCallsWithoutBrackets) {
  TParsed Count = Parse(u"COUNT(*)");
  EXPECT_EQ(Utf16ToUtf8(Count.Expression->SqlText()), "COUNT(*)");
  TParsed Today = Parse(u"CURRENT_DATE()");
  EXPECT_EQ(Utf16ToUtf8(Today.Expression->SqlText()), "CURRENT_DATE");
  // The "(" is left to the surrounding rule, which rejects it.
  EXPECT_EQ(Today.Parser->LastTokenType, sqltLeftParenthesis);
  TParsed Guid = Parse(u"NewGuid");
  EXPECT_EQ(Guid.Parser->LastTokenType, sqltEndOfStatement);
}

// Code 56 cases also check which token was expected, code 50 that the message names the unknown
// field; for code 25 the code alone is compared.
TEST(SqlFunctionCallReader, RejectsMalformedCalls) {
  const struct {
    std::u16string Text;
    int16_t Code;
    std::string Expected;
  } Cases[] = {
      {u"ROUND(1.5)", 56, ","},
      {u"ROUND(1, 2, 3)", 56, ")"},
      {u"SUBSTRING('abc' FOR 2)", 56, "FROM"},
      {u"SUBSTRING('abc' FROM 1, 2)", 56, "FOR"},
      {u"TRIM('x' FROM 'xax')", 56, ")"},
      {u"EXTRACT(QUARTER FROM d)", 50, ""},
      {u"EXTRACT('YEAR' FROM d)", 56, "<identifier>"},
      {u"CAST(1 INTEGER)", 56, "AS"},
      {u"CASE WHEN 1 = 1 'a' END", 56, "THEN"},
      {u"CASE WHEN 1 = 1 THEN 'a'", 56, "END"},
      {u"UPPER()", 25, ""},
  };
  for (const auto& Case : Cases) {
    try {
      Parse(Case.Text);
      // Reached only when Parse accepted the text. It records the failure without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << Utf16ToUtf8(Case.Text);
    } catch (const ESqlParser& E) {
      EXPECT_EQ(E.Code(), Case.Code) << Utf16ToUtf8(Case.Text);
      if (Case.Code == 50) {
        EXPECT_NE(Utf16ToUtf8(E.Message()).find("QUARTER"), std::string::npos);
      }
      if (Case.Code == 56) {
        // With start position 0, rfind can match only at the beginning, so this is a prefix test:
        // for ROUND(1.5) the message has to start with "," expected, quotes included.
        EXPECT_EQ(Utf16ToUtf8(E.Message()).rfind("\"" + Case.Expected + "\" expected", 0), 0u)
            << Utf16ToUtf8(E.Message());
      }
    }
  }
  // This error is not a parser error. The ESqlParser handler stands first so that one is reported
  // as a failure even if the ERtlException handler could take it too.
  try {
    Parse(u"CURRENTRECORDID('t')");
    ADD_FAILURE();
  } catch (const ESqlParser&) {
    ADD_FAILURE();
  } catch (const ERtlException& E) {
    EXPECT_EQ(Utf16ToUtf8(E.Message()), "Argument to CurrentRecordId must be a table name literal");
  }
}

}  // namespace
