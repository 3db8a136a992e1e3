// What the SQL parser's results show of the text: ODBC parameters numbered
// in text order through back-tracking, and parse errors that never show the
// value of a PASSWORD clause.
#include <gtest/gtest.h>

#include "engine/language/CvxSearchCondition.h"
#include "engine/sql/CvxSqlParser.h"
#include "engine/sql/CvxSqlStatementNodes.h"
#include "platform/text/Unicode.h"

namespace {

std::string U8(const std::u16string& S) { return Utf16ToUtf8(S); }

}  // namespace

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
    TSqlParser Parser;
    Parser.IsOdbcCompatible = true;
    Parser.StatementText = C.Condition;
    EXPECT_EQ(U8(Parser.ParseCondition(nullptr)->SqlText()), C.Expected) << U8(C.Condition);
  }
}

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
      const std::string Shown = U8(E.ErrorLine()) + "|" + E.what() + "|" + U8(E.Desc);
      EXPECT_EQ(Shown.find("geheim"), std::string::npos) << Shown;
      if (const auto* Unexpected = dynamic_cast<const ECvxSqlUnexpectedToken*>(&E)) {
        EXPECT_EQ(U8(Unexpected->TokenFound).find("geheim"), std::string::npos) << Shown;
      }
    }
  }
}
