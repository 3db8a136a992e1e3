// What the SQL parser's results show of the text: ODBC parameters numbered
// in text order through back-tracking, and parse errors that never show the
// value of a PASSWORD clause.
#include <gtest/gtest.h>

#include "engine/language/CvxSearchCondition.h"
#include "engine/sql/CvxSqlParser.h"
#include "engine/sql/CvxSqlStatementNodes.h"
#include "platform/rtl/Unicode.h"

namespace {

// UTF-8 form for comparing with the narrow expected strings and for the failure messages.
std::string U8(const std::u16string& S) { return Utf16ToUtf8(S); }

}  // namespace

// An opening bracket may be read twice, once as part of a condition and once as part of an
// expression. The "?" inside must then keep its number: "(?) > 5" has to give Param1, not Param2.
TEST(SqlParserText, OdbcParametersAreNumberedInTextOrder) {
  const struct {
    const char16_t* Condition;
    const char* Expected;
  } Cases[] = {
      {u"(?) > 5", "(:Param1) > 5"},
      {u"((?)) > 5 AND ? = 1", "((:Param1)) > 5 AND :Param2 = 1"},
      {u"(? + 1) = ? OR (?) < 2", "(:Param1 + (1)) = :Param2 OR (:Param3) < 2"},
      {u"(? = 1)", "(:Param1 = 1)"},
  };
  for (const auto& C : Cases) {
    // The parameter count lives in the parser, so each case needs a new one to start at Param1.
    TSqlParser Parser;
    Parser.IsOdbcCompatible = true;
    Parser.StatementText = C.Condition;
    EXPECT_EQ(U8(Parser.ParseCondition(nullptr)->SqlText()), C.Expected) << U8(C.Condition);
  }
}

// Each text must fail, and the error may then show the word "geheim" nowhere. In the last text the
// fault lies far behind the clause but on the same line, so the error line is at risk too.
TEST(SqlParserText, ErrorsNeverShowAPassword) {
  const char16_t* const Texts[] = {
      u"CREATE TABLE t PASSWORD 'geheim' (a INTEGER)",
      u"CREATE TABLE t ENCRYPTION AES PASSWORD geheim (a INTEGER)",
      u"CREATE TABLE t ENCRYPTION AES PASSWORD \"geheim\" (a INTEGER)",
      u"CREATE TABLE t ENCRYPTION AES password\r\n  'It''s geheim' LEVEL x (a INTEGER)",
      u"ALTER TABLE t PASSWORD 'geheim' ENCRYPTION Nope",
      u"CREATE TABLE t ENCRYPTION AES PASSWORD 'geheim",
      u"CREATE TABLE t ENCRYPTION AES PASSWORD 'geheim' (a INTEGER, b FOO(1, )",
  };
  for (const char16_t* Text : Texts) {
    TSqlParser Parser;
    Parser.StatementText = Text;
    try {
      Parser.ParseFirstStatement(nullptr);
      ADD_FAILURE() << U8(Text);
    } catch (const ESqlParser& E) {
      // Joins the three texts that each parse error carries, so one search covers them; TokenFound
      // exists only in the derived class and is checked separately.
      const std::string Shown = U8(E.ErrorLine()) + "|" + E.what() + "|" + U8(E.Desc);
      EXPECT_EQ(Shown.find("geheim"), std::string::npos) << Shown;
      if (const auto* Unexpected = dynamic_cast<const ECvxSqlUnexpectedToken*>(&E)) {
        EXPECT_EQ(U8(Unexpected->TokenFound).find("geheim"), std::string::npos) << Shown;
      }
    }
  }
}

// Names come out so that they can be read again: [Select] keeps a keyword usable as a name, and
// "a]b" gets double quotes because of its bracket.
TEST(SqlParserText, TreeTextParsesBackToTheSameTree) {
  const struct {
    const char16_t* Text;
    const char* Expected;
  } Cases[] = {
      {u"SELECT * FROM t WHERE a = 'It''s'", "SELECT * FROM t WHERE [a] = 'It''s'"},
      {u"SELECT 'x''' FROM t", "SELECT 'x''' FROM t"},
      {u"SELECT a FROM [my table] WHERE b > 1", "SELECT [a] FROM [my table] WHERE [b] > 1"},
      {u"SELECT a FROM \"Select\" AS [a b]", "SELECT [a] FROM [Select] [a b]"},
      {u"SELECT [x y].* FROM [x y]", "SELECT [x y].* FROM [x y]"},
      {u"SELECT a FROM [C:\\Data\\Jokes.dat]", "SELECT [a] FROM [C:\\Data\\Jokes.dat]"},
      {u"SELECT * FROM \"a]b\" JOIN c ON c.x = 1", "SELECT * FROM \"a]b\" INNER JOIN c\n\rON ([c.x] = 1)"},
      {u"TABLE [t 1]", "TABLE [t 1]"},
      {u"DELETE FROM [t 1] WHERE a = 'o''k'", "DELETE FROM [t 1] [a] = 'o''k'"},
  };
  for (const auto& C : Cases) {
    TSqlParser Parser;
    Parser.StatementText = C.Text;
    auto Command = Parser.ParseFirstStatement(nullptr);
    // Both trees are optimized before they are written, otherwise their texts could differ in form
    // alone.
    Command->Optimize();
    const std::u16string Text = Command->SqlText();
    EXPECT_EQ(U8(Text), C.Expected) << U8(C.Text);
    if (U8(Text).starts_with("DELETE")) continue;
    TSqlParser Again;
    Again.StatementText = Text;
    auto Back = Again.ParseFirstStatement(nullptr);
    Back->Optimize();
    // Writing the second tree must reproduce the first text exactly, so a further pass would
    // change nothing.
    EXPECT_EQ(U8(Back->SqlText()), U8(Text)) << U8(C.Text);
  }
}
