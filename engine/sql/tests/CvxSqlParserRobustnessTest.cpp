// The SQL parser on hostile text: unfinished lists, deep nesting and a few
// thousand mutations of valid statements must each end with a parse error or
// a tree, never with a crash, a hang or unbounded memory.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/sql/CvxSqlParser.h"
#include "engine/sql/CvxSqlStatementNodes.h"
#include "platform/os/RtlException.h"
#include "platform/rtl/Unicode.h"

namespace {

// Turns UTF-16 text into UTF-8 for the failure messages, as narrow streams cannot print char16_t
// strings.
std::string U8(const std::u16string& S) { return Utf16ToUtf8(S); }

// Parses every statement of Text and writes each tree's SQL text; answers
// the parse error's code, 0 when the text parsed.
int ParseCode(const std::u16string& Text) {
  // A parser of its own for each text, so that nothing left over from a failed parse can affect
  // the next one.
  TSqlParser Parser;
  Parser.StatementText = Text;
  // Only ESqlParser becomes a code; an exception of another type leaves the function, which is why
  // the mutation test has catch clauses of its own.
  try {
    // SqlText() is called for its side effects alone: walking the finished tree must work too. In
    // a text of several statements the earlier trees are written before a later statement fails,
    // and the answer is then the later one's error code.
    for (auto Command = Parser.ParseFirstStatement(nullptr); Command; Command = Parser.ParseNextStatement(nullptr))
      Command->SqlText();
    return 0;
  } catch (const ESqlParser& E) {
    return E.Code();
  }
}

// Valid statements of the dialect, the seeds of the mutations.
const char16_t* const Seeds[] = {
    u"SELECT TIP, COUNT(TIP) FROM Datas WHERE TIP > '' GROUP BY TIP",
    u"select a AS x, t.* , b y FROM t AS u WHERE a = 1 ORDER BY a DESC, u.b ASC, 2",
    u"SELECT TOP 10 DISTINCT a FROM t",
    u"SELECT a FROM a JOIN b ON a.x = b.x UNION ALL SELECT c FROM c",
    u"SELECT * FROM (a LEFT OUTER JOIN b ON a.x = b.x) RIGHT JOIN c ON c.y = a.y",
    u"TABLE t INTERSECT CORRESPONDING BY (t.a, b) TABLE u EXCEPT (SELECT a FROM v)",
    u"SELECT a - b - c, a / b / c, 2 * 3 MOD 4, -a FROM t WHERE (a + b) = c AND NOT (a = 1 OR b = 2)",
    u"SELECT * FROM t WHERE x BETWEEN 1 AND 5 AND y NOT IN (1, 2) AND NOT z IN ('a')",
    u"SELECT * FROM t WHERE a IS NULL OR b IS NOT NULL OR c LIKE 'a%' ESCAPE '!'",
    u"SELECT * FROM t WHERE a = :p AND b = TRUE AND c = DATE '1.2.2017' AND d = NULL",
    u"SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END, UPPER(a), CAST(a AS VARCHAR(10)) FROM t",
    u"DELETE FROM Datas WHERE TIP = 'x'",
    u"UPDATE t SET a = 1, b = (SELECT c FROM u) WHERE a > 2",
    u"INSERT INTO t (a, b) VALUES (1, 2); INSERT INTO t SELECT * FROM u",
    u"CREATE TABLE t LEVEL 4 ENCRYPTION AES PASSWORD 'k' COLLATE hu (CONSTRAINT pk PRIMARY KEY (a), "
    u"a AUTOINC('Name', 2) UNIQUE, b VARCHAR(20) COLLATE hu NOT NULL DEFAULT 'x', c DOUBLE PRECISION(2) SET a + 1, "
    u"d ENUM(x, y z), CHECK (a > 0), FOREIGN KEY (b) REFERENCES u (c) ON UPDATE CASCADE ON DELETE NO ACTION)",
    u"CREATE UNIQUE INDEX i ON t (a DESC, b)",
    u"CREATE FULLTEXTINDEX f ON t (a, b) DICTIONARY d",
    u"ALTER TABLE t ADD c INTEGER, DROP d, MODIFY e VARCHAR(5), RENAME f TO g",
    u"DROP INDEX t.i; DROP TABLE t; UPDATE FULLTEXTINDEX t.*",
};

// Pieces that mutations splice in: brackets, quotes and words that open lists.
const char16_t* const Pieces[] = {u"(",     u")",      u",",   u"'",     u"\"",  u"[",      u"]",   u";",
                                  u"?",     u":p",     u"SELECT", u"FROM", u"WHERE", u"NULL", u"IN", u"CASE",
                                  u"END",   u"ON",     u"AND", u"NOT",   u"JOIN", u"VALUES", u"1",   u"/*",
                                  u"TABLE", u"PASSWORD", u"=",  u"*",    u".",   u"ORDER BY", u"ALL", u"EXISTS"};

// Applies one to three random edits to a copy of the text. Random comes in by reference, so each
// call goes on in the same number sequence and the whole run depends on the one seed of the
// caller.
std::u16string Mutate(std::u16string Text, std::mt19937& Random) {
  // Both ends of the distribution are inclusive: Pick(2) gives 0, 1 or 2, and an array index needs
  // size - 1 as its bound.
  auto Pick = [&](size_t Bound) { return std::uniform_int_distribution<size_t>(0, Bound)(Random); };
  const int Rounds = 1 + static_cast<int>(Pick(2));
  for (int Round = 0; Round < Rounds; ++Round) {
    // At may equal the size, one past the last character. resize, erase, insert and substr all
    // accept that position, so an empty text left by an earlier round needs no special case.
    const size_t At = Pick(Text.size());
    // At most 12 characters and never more than remain: with 20 characters and At = 15, Length is
    // at most 5.
    const size_t Length = Pick(std::min<size_t>(12, Text.size() - At));
    switch (Pick(4)) {
      case 0: Text.resize(At); break;
      case 1: Text.erase(At, Length); break;
      // Doubles a fragment in place: "abcd" with At = 1 and Length = 2 becomes "abcbcd".
      case 2: Text.insert(At, Text.substr(At, Length)); break;
      // The blanks keep the piece from merging with neighbouring words, so it arrives as a token
      // of its own unless it lands inside a quoted text or a comment.
      case 3: Text.insert(At, std::u16string(u" ") + Pieces[Pick(std::size(Pieces) - 1)] + u" "); break;
      // Copies a fragment from another place. Length was measured from At, not from the new start,
      // but substr cuts it off at the end of the text.
      default: Text.insert(At, Text.substr(Pick(Text.size()), Length)); break;
    }
  }
  return Text;
}

}  // namespace

TEST(SqlParserRobustness, MutatedStatementsEndInATreeOrAnError) {
  // A seed that no longer parses would make its mutations fail early and test little, so the test
  // stops here in that case.
  for (const char16_t* Seed : Seeds) ASSERT_EQ(ParseCode(Seed), 0) << U8(Seed);
  // A fixed seed repeats the same mutations on each run with the same standard library.
  std::mt19937 Random(20261219);
  for (int I = 0; I < 4000; ++I) {
    const std::u16string Text = Mutate(Seeds[I % std::size(Seeds)], Random);
    try {
      // The code is ignored, since a tree and a parse error are equally good. The two engine
      // exception types are accepted as well; an exception of another type fails the test.
      ParseCode(Text);
    } catch (const ECvxEngine&) {
    } catch (const ERtlException&) {
    }
  }
}

// Each list must report code 56, an expected token that was not found, once the statement ends. A
// semicolon counts as that end: in "(a; SELECT * FROM t" the list may not run on into the second
// statement.
TEST(SqlParserRobustness, UnfinishedListsStopAtTheEndOfTheStatement) {
  const struct {
    const char16_t* Text;
    int Code;
  } Cases[] = {
      {u"CREATE INDEX i ON t (a", 56},
      {u"CREATE INDEX i ON t (a, b DESC", 56},
      {u"CREATE INDEX i ON t (a; SELECT * FROM t", 56},
      {u"CREATE INDEX i ON t (", 56},
      {u"CREATE TABLE t (a INTEGER", 56},
      {u"CREATE TABLE t (", 56},
      {u"CREATE FULLTEXTINDEX f ON t (a, b", 56},
      {u"INSERT INTO t (a, b", 56},
      {u"INSERT INTO t VALUES (1, 2", 56},
      {u"SELECT * FROM t WHERE a IN (1, 2", 56},
      {u"SELECT * FROM t ORDER BY a,", 56},
      {u"CREATE TABLE t (d ENUM(x, y", 56},
      {u"SELECT * FROM t WHERE a IN (1, 2; SELECT 1 FROM t)", 56},
  };
  for (const auto& C : Cases) EXPECT_EQ(ParseCode(C.Text), C.Code) << U8(C.Text);
}

// Checks both sides of the nesting limit: 30000 levels give code 25, the syntax error, while 100
// levels parse. Chains without brackets, such as "1 + 1 + 1" or repeated CROSS JOIN, fall under
// the limit as well.
TEST(SqlParserRobustness, NestingBeyondTheLimitIsASyntaxError) {
  auto Repeat = [](const char16_t* Piece, int Count) {
    std::u16string Text;
    for (int I = 0; I < Count; ++I) Text += Piece;
    return Text;
  };
  const int Deep = 30000;
  // Several deep texts are complete statements, so only their depth can be at fault. In the UPPER
  // case, Deep brackets before UPPER and one before a make 30001, matched by Deep + 1 closing
  // ones.
  const struct {
    std::u16string Text;
    int Code;
  } Cases[] = {
      {Repeat(u"(", Deep), 25},
      {u"SELECT * FROM t WHERE " + Repeat(u"(", Deep) + u"a = 1", 25},
      {u"SELECT " + Repeat(u"(", Deep) + u"1 FROM t", 25},
      {u"SELECT * FROM " + Repeat(u"(", Deep) + u"t", 25},
      {u"SELECT 1" + Repeat(u" + 1", Deep) + u" FROM t", 25},
      {u"SELECT * FROM t WHERE a = 1" + Repeat(u" OR a = 1", Deep), 25},
      {u"SELECT * FROM t" + Repeat(u" CROSS JOIN t", Deep), 25},
      {u"TABLE t" + Repeat(u" UNION TABLE t", Deep), 25},
      {u"SELECT UPPER" + Repeat(u"(UPPER", Deep) + u"(a" + Repeat(u")", Deep + 1) + u" FROM t", 25},
      // Within the limit the same shapes parse.
      {u"SELECT * FROM t WHERE " + Repeat(u"(", 100) + u"a = 1" + Repeat(u")", 100), 0},
      {u"SELECT " + Repeat(u"(", 100) + u"1" + Repeat(u")", 100) + u" FROM t", 0},
      {u"SELECT * FROM t" + Repeat(u" CROSS JOIN t", 100), 0},
  };
  // The deep texts have tens of thousands of characters, so the message shows just the first 40.
  for (const auto& C : Cases) EXPECT_EQ(ParseCode(C.Text), C.Code) << U8(C.Text.substr(0, 40));
}
