// The grammar of the SQL parser: statements in, the trees' SQL text or the
// first error (code, row, column, message) out.
#include <gtest/gtest.h>

#include "engine/sql/CvxSqlParser.h"
#include "engine/sql/CvxSqlStatementNodes.h"
#include "platform/rtl/Unicode.h"

namespace {

std::string U8(const std::u16string& S) { return Utf16ToUtf8(S); }

// Every statement's SQL text joined by " | ", or "error code row:column message".
std::string ParseAll(const std::u16string& Text) {
  TSqlParser Parser;
  Parser.StatementText = Text;
  try {
    std::string Result;
    // A null command marks the end of the input. A single trailing ";" therefore adds nothing,
    // while a second ";" is read as the start of a statement and fails.
    for (auto Command = Parser.ParseFirstStatement(nullptr); Command; Command = Parser.ParseNextStatement(nullptr)) {
      if (!Result.empty()) Result += " | ";
      // The expected texts are those of the optimized tree, so Optimize has to run before SqlText.
      Command->Optimize();
      Result += U8(Command->SqlText());
    }
    return Result;
  } catch (const ESqlParser& E) {
    // An error in a later statement replaces the whole result, so the texts gathered before it are
    // not returned: "SELECT * FROM t; ;" gives only the error. Exceptions of other types pass
    // through to the test.
    return "error " + std::to_string(E.Code()) + " " + std::to_string(E.ErrorLineNo()) + ":" +
           std::to_string(E.ErrorCharNo()) + " " + E.what();
  }
}

// Parses a text that holds exactly one statement and returns it as its concrete node type, so that
// a test can read the node's fields. The parser ends with this call, so the node has to be usable
// without it.
template <typename T>
std::unique_ptr<T> ParseOne(const std::u16string& Text) {
  TSqlParser Parser;
  Parser.StatementText = Text;
  auto Command = Parser.ParseFirstStatement(nullptr);
  // Asking for another statement shows that the text was read to its end.
  EXPECT_EQ(Parser.ParseNextStatement(nullptr), nullptr);
  auto* Typed = dynamic_cast<T*>(Command.get());
  EXPECT_NE(Typed, nullptr) << U8(Text);
  // Ownership goes from the base pointer to the typed one; without release both would delete the
  // node.
  Command.release();
  return std::unique_ptr<T>(Typed);
}

struct TCase {
  std::u16string Text;
  std::string Expected;
};

void Check(const std::vector<TCase>& Cases) {
  for (const TCase& Case : Cases) EXPECT_EQ(ParseAll(Case.Text), Case.Expected) << U8(Case.Text);
}

}  // namespace

// Some parts are accepted but do not show in the text: TOP 10, the ALL of UNION ALL and
// CORRESPONDING BY. A column qualified by a table's file path is written with the bare file name,
// Jokes.Text. Error columns count from 1, so in "SELECT TOP 1.5" the number is at 12, and a
// missing operand at the end is reported one past the last character.
TEST(CvxSqlGrammar, Queries) {
  Check({
      {u"SELECT TIP,  COUNT(TIP)\r\nFROM Datas\r\nWHERE TIP > ''\r\nGROUP BY TIP", "SELECT [TIP], COUNT([TIP]) FROM Datas WHERE [TIP] > '' GROUP BY [TIP]"},
      {u"SELECT * FROM t;", "TABLE t"},
      {u"SELECT * FROM t", "TABLE t"},
      {u"SELECT * FROM t; ;", "error 56 1:18 \"SELECT\" expected but \";\" found"},
      {u"select a AS x, t.* , b y FROM t AS u WHERE a = 1 ORDER BY a DESC, u.b ASC, 2", "SELECT [a] x, t.*, [b] y FROM t u WHERE [a] = 1 ORDER BY [a] DESC, [u.b], [2]"},
      {u"SELECT TOP 10 DISTINCT a FROM t", "SELECT DISTINCT [a] FROM t"},
      {u"SELECT TOP 1.5 * FROM t", "error 25 1:12 Syntax error in expression \"1.5\""},
      {u"SELECT a FROM a JOIN b ON a.x = b.x UNION ALL SELECT c FROM c", "SELECT [a] FROM a INNER JOIN b\n\rON ([a.x] = [b.x]) UNION SELECT [c] FROM c"},
      {u"SELECT * FROM a CROSS JOIN b JOIN c ON b.x = c.x", "SELECT * FROM a CROSS JOIN b INNER JOIN c\n\rON ([b.x] = [c.x])\n\r"},
      {u"SELECT * FROM (a LEFT OUTER JOIN b ON a.x = b.x) RIGHT JOIN c ON c.y = a.y", "SELECT * FROM a LEFT OUTER JOIN b\n\rON ([a.x] = [b.x]) RIGHT OUTER JOIN c\n\rON ([c.y] = [a.y])"},
      {u"TABLE t INTERSECT CORRESPONDING BY (t.a, b) TABLE u EXCEPT (SELECT a FROM v)", "TABLE t INTERSECT TABLE u EXCEPT SELECT [a] FROM v"},
      {u"SELECT a FROM [C:\\Data\\Jokes.dat] WHERE [C:\\Data\\Jokes.dat].Text = 'x'", "SELECT [a] FROM [C:\\Data\\Jokes.dat] WHERE [Jokes.Text] = 'x'"},
      {u"SELECT a FROM t WHERE", "error 56 1:22 \"<identifier>\" expected but \"<end of statement>\" found"},
      {u"SELECT a, FROM t", "error 56 1:11 \"<identifier>\" expected but \"FROM\" found"},
      {u"FROM t", "error 56 1:1 \"SELECT\" expected but \"FROM\" found"},
  });
}

// Sums nest to the right, so signs turn inside the brackets: a - b - c becomes a - (b + (c)), and
// with 10, 3, 2 both give 5; a - b + c becomes a - (b - (c)), which gives 9 both ways. Products
// stay flat. A number with two points is a date, and an integer of twenty digits turns into a
// float, 1E20. In (a = 1 OR x) the error is placed at the "=" in column 26, not at the x that
// lacks a comparison.
TEST(CvxSqlGrammar, ConditionsAndExpressions) {
  Check({
      {u"SELECT a - b - c, a - b + c, a / b / c, 2 * 3 MOD 4, -a FROM t", "SELECT [a] - ([b] + ([c])), [a] - ([b] - ([c])), [a]/[b]/[c], 2*3 MOD 4, -[a] FROM t"},
      {u"SELECT * FROM t WHERE (a + b) = c AND NOT (a = 1 OR b = 2)", "SELECT * FROM t WHERE ([a] + ([b])) = [c] AND NOT ([a] = 1 OR [b] = 2)"},
      {u"SELECT * FROM t WHERE ((a) + 1) = 2", "SELECT * FROM t WHERE (([a]) + (1)) = 2"},
      {u"SELECT * FROM t WHERE (a = 1 OR x)", "error 56 1:26 \")\" expected but \"=\" found"},
      {u"SELECT * FROM t WHERE x BETWEEN 1 AND 5 AND y NOT IN (1, 2) AND NOT z IN ('a')", "SELECT * FROM t WHERE [x] BETWEEN 1 AND 5 AND NOT [y] IN (1, 2) AND NOT [z] IN ('a')"},
      {u"SELECT * FROM t WHERE a IS NULL OR b IS NOT NULL OR c LIKE 'a%' ESCAPE '!'", "SELECT * FROM t WHERE [a] IS NULL OR [b] IS NOT NULL OR [c] LIKE 'a%'"},
      {u"SELECT * FROM t WHERE c LIKE 'a%' ESCAPE '!!'", "error 25 1:42 Syntax error in expression \"!!\""},
      {u"SELECT * FROM t WHERE a", "error 56 1:24 \"=\" expected but \"<end of statement>\" found"},
      {u"SELECT * FROM t WHERE a = :p AND b = TRUE AND c = DATE '1.2.2017' AND d = NULL", "SELECT * FROM t WHERE [a] = :p AND [b] = TRUE AND [c] = DATE'1.2.2017' AND [d] = NULL"},
      {u"SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END, UPPER(a), CAST(a AS VARCHAR(10)) FROM t", "SELECT CASE WHEN [a] = 1 THEN 'x' ELSE 'y' END, UPPER([a]), CAST([a] AS VARCHAR(10)) FROM t"},
      {u"SELECT 12.5, 1.2.2017, 99999999999999999999 FROM t", "SELECT 12.5, DATE'01.02.2017', 1E20 FROM t"},
  });
}

TEST(CvxSqlGrammar, ExpressionEntries) {
  TSqlParser Parser;
  Parser.StatementText = u"a + 1 b";
  // ParseExpression is used after an explicit InitParsing, while ParseCondition and ParseParameter
  // below are called right after StatementText is set.
  Parser.InitParsing(nullptr);
  EXPECT_EQ(U8(Parser.ParseExpression()->SqlText()), "[a] + (1)");
  // ParseExpression stops at the b without complaint; it is ParseEnd that insists on the end of
  // the text.
  EXPECT_THROW(Parser.ParseEnd(), ECvxSqlUnexpectedToken);
  Parser.StatementText = u"a = 1 garbage";
  // Text behind a complete condition is no error for this entry.
  EXPECT_EQ(U8(Parser.ParseCondition(nullptr)->SqlText()), "[a] = 1");
  Parser.StatementText = u"-:x";
  EXPECT_EQ(U8(Parser.ParseParameter()->SqlText()), "-:x");
}

// Schema statements write just a short placeholder, so these cases show that a statement is
// accepted or where it fails; the fields are checked in SchemaNodes. In UPDATE a bracket after "="
// opens a subquery, hence "SELECT" expected at (1 + 2). ENCRYPTION and PASSWORD require each
// other, and the missing one is reported at the column list. With two columns, the third value is
// refused at the comma before it, column 34.
TEST(CvxSqlGrammar, DataChangeAndSchemaStatements) {
  Check({
      {u"DELETE FROM Datas WHERE TIP = 'x'", "DELETE FROM Datas [TIP] = 'x'"},
      {u"UPDATE t SET a = 1, b = (SELECT c FROM u) WHERE a > 2", "UPDATE t SET [a] = 1, [b] = (SELECT [c] FROM u) [a] > 2"},
      {u"UPDATE t SET a = (1 + 2)", "error 56 1:19 \"SELECT\" expected but \"1\" found"},
      {u"INSERT INTO t (a, b) VALUES (1, 2)", "INSERT INTO t ([a], [b])  VALUES(1, 2) "},
      {u"INSERT INTO t (a, b) VALUES (1, 2, 3)", "error 150 1:34 The value list contains more items the the column list"},
      {u"INSERT INTO t VALUES (1, 2)", "INSERT INTO t VALUES(1, 2) "},
      {u"INSERT INTO t SELECT * FROM u", "INSERT INTO t SELECT * FROM u"},
      {u"INSERT INTO t x", "error 56 1:15 \"(\" expected but \"x\" found"},
      {u"CREATE TABLE t (a INTEGER, )", "CREATE TABLE..."},
      {u"CREATE TABLE t ENCRYPTION Blowfish (a INTEGER)", "error 56 1:36 \"PASSWORD\" expected but \"(\" found"},
      {u"CREATE TABLE t PASSWORD 'x' (a INTEGER)", "error 56 1:29 \"ENCRYPTION\" expected but \"(\" found"},
      {u"CREATE TABLE t (a INTEGER, FOREIGN KEY (a) REFERENCES u ON DELETE SET NULL)",
       "error 56 1:67 \"CASCADE\" expected but \"SET\" found"},
      {u"CREATE VIEW v", "error 56 1:8 \"TABLE\" expected but \"VIEW\" found"},
      {u"DROP VIEW v", "error 56 1:6 \"TABLE\" expected but \"VIEW\" found"},
      {u"DROP INDEX t.i; DROP TABLE t; UPDATE FULLTEXTINDEX t.*", "DROP... | DROP... | UPDATE INDEX..."},
  });
}

// One long CREATE TABLE mixes table constraints with columns, so that the column indexes prove
// that constraints take no place among them.
TEST(CvxSqlGrammar, SchemaNodes) {
  auto Create = ParseOne<TCvxSqlCreateTableCommand>(
      u"CREATE TABLE t LEVEL 4 ENCRYPTION AES PASSWORD 'k' COLLATE hu (CONSTRAINT pk PRIMARY KEY (a), "
      u"a AUTOINC('Name', 2) UNIQUE, b VARCHAR(20) COLLATE hu NOT NULL DEFAULT 'x', c DOUBLE PRECISION(2) SET a + 1, "
      u"d ENUM(x, y z), CHECK (a > 0), FOREIGN KEY (b) REFERENCES u (c) ON UPDATE CASCADE ON DELETE NO ACTION)");
  EXPECT_EQ(Create->Level, 4);
  EXPECT_EQ(Create->SecurityLevel, temRijndael);
  EXPECT_EQ(U8(Create->Key + u"|" + Create->Language), "k|hu");
  // Asserted, not just expected, because the lines below fetch definitions by index.
  ASSERT_EQ(Create->ColumnCount(), 4);
  const TCvxSqlColumnDefinition* A = Create->GetColumnDefinition(0);
  EXPECT_EQ(U8(A->StringParam), "Name");
  // Precision holds the second argument of AUTOINC here and the bracketed number of DOUBLE
  // PRECISION(2) further down.
  EXPECT_EQ(A->Precision, 2);
  // Stays true although a is named in the PRIMARY KEY; b, declared NOT NULL, has it false.
  EXPECT_TRUE(A->MayBeNull);
  const TCvxSqlColumnDefinition* B = Create->GetColumnDefinition(1);
  EXPECT_EQ(B->Size(), 20);
  EXPECT_FALSE(B->MayBeNull);
  EXPECT_TRUE(B->ExpressionIsDefault);
  // SET a + 1 and DEFAULT 'x' both give a column an expression; this flag tells the two apart.
  EXPECT_FALSE(Create->GetColumnDefinition(2)->ExpressionIsDefault);
  EXPECT_EQ(Create->GetColumnDefinition(2)->Precision, 2);
  // The values are kept as one list joined by commas, and the input may leave a comma out, as
  // between y and z.
  EXPECT_EQ(U8(Create->GetColumnDefinition(3)->StringParam), "x,y,z");
  EXPECT_EQ(Create->CandidateKeyCount(), 1);
  EXPECT_EQ(Create->CheckCount(), 1);
  ASSERT_EQ(Create->ForeignKeyCount(), 1);

  // Old names, new names and types share one index per action: ADD fills only the new name, DROP
  // only the old one, RENAME both. A rename has no type, hence sqlNone.
  auto Alter = ParseOne<TCvxSqlAlterTableCommand>(u"ALTER TABLE t ADD b INTEGER, DROP c, RENAME d TO e");
  ASSERT_EQ(Alter->ColumnDefinitionCount(), 3);
  EXPECT_EQ(U8(Alter->GetOldColumnName(0) + u"," + Alter->GetOldColumnName(1) + u"," + Alter->GetOldColumnName(2)),
            ",c,d");
  EXPECT_EQ(U8(Alter->GetNewColumnName(0) + u"," + Alter->GetNewColumnName(1) + u"," + Alter->GetNewColumnName(2)),
            "b,,e");
  EXPECT_EQ(Alter->GetNewColumnType(2), sqlNone);

  auto Index = ParseOne<TCvxSqlCreateIndexCommand>(u"CREATE UNIQUE INDEX i ON t (a DESC b)");
  EXPECT_TRUE(Index->Unique);
  // A descending field gets a leading minus in the index expression. The comma between the fields
  // is written even though the statement had none.
  EXPECT_EQ(U8(Index->CvxIndexExpression()), "-{a},{b}");

  auto Fulltext = ParseOne<TCvxSqlCreateFulltextIndexCommand>(
      u"CREATE FULLTEXTINDEX f ON t (a, b) DICTIONARY d CREATE UPDATE Separators ' ,'");
  EXPECT_EQ(Fulltext->FieldNames.size(), 2u);
  // CREATE and UPDATE behind the dictionary name are independent switches, and both may be given.
  EXPECT_TRUE(Fulltext->CreateDictionary && Fulltext->UpdateDictionary);
  EXPECT_EQ(U8(Fulltext->DictionaryName + u"|" + Fulltext->Separators), "d| ,");
}
