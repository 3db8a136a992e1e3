// The language compiler on hostile text: nesting beyond the fixed depth and a
// few thousand mutations of valid modules must each end with a compiled
// program or a compile error, never with a crash or a hang.
#include <gtest/gtest.h>

#include <random>

#include "engine/language/CvpCompiler.h"
#include "engine/language/CvpLibrary.h"
#include "engine/language/tests/CvpTestDb.h"
#include "platform/os/RtlException.h"
#include "platform/rtl/Unicode.h"

namespace {

using CvxData::TCvxDataType;

class CompilerRobustnessTest : public ::testing::Test {
 protected:
  // The seeds below must compile unchanged, so the names they use exist here: the array class for
  // "integer[3]" and the table Kunden with both of its columns.
  CompilerRobustnessTest() {
    Library.AddClass(std::make_unique<TCvpArrayClass>(u"IntegerArray", TCvxDataType::GetCorvoPLDataType(ctInt64)));
    TTestRelation& Kunden = Catalog.Open(1, u"Kunden");
    Kunden.AddColumn(u"Name", TCvxDataType::GetStringType(ctWideString, true, 40, u"", 6));
    Kunden.AddColumn(u"Umsatz", TCvxDataType::GetCorvoPLDataType(ctFloat));
    Environment.SetAvailableRltnIdxs(Catalog.Legal);
  }

  // The engine error code of compiling Source as one module, 0 when it compiled.
  int CompileCode(const std::u16string& Source) {
    // Each call gets a new program, while the compiler and its environment are shared by all calls
    // of a test. State left behind by a failed compilation would thus disturb the next one and be
    // noticed.
    TCvpProgram Program;
    TCvpUnitList Units(1);
    const std::u16string Path = u"M.cvp";
    std::copy(Path.begin(), Path.end(), Units[0].FilePath);
    Units[0].Source = Source.c_str();
    try {
      Compiler.Compile(Units, u"", &Program, &Environment);
      return 0;
    } catch (const ECvxEngine& E) {
      return E.Code();
    } catch (const ERtlException&) {
      // Keeps a failure without an engine code apart from 0, which means compiled. Other
      // exceptions are not caught and fail the test.
      return -1;
    }
  }

  TCvpLibrary Library;
  TTestCatalog Catalog;
  TCvpDbEnvironment Environment{&Library, &Catalog};
  TCvpCompiler Compiler;
};

std::u16string Repeat(const char16_t* Piece, int Count) {
  std::u16string Text;
  for (int I = 0; I < Count; ++I) Text += Piece;
  return Text;
}

// Valid modules that together use loops, branches, calls, try blocks, strings and SQL statements,
// so that mutations start close to real code. An added seed joins the rotation by itself but must
// compile as it stands.
const char16_t* const Seeds[] = {
    u"vardef r: integer;\nprocedure Main r := 1 + 2 * 3; endproc",
    u"vardef r: integer;\nprocedure Main vardef i: integer; i := 0; r := 0;\n"
    u"while i < 5 do i := i + 1; r := r + i; end; endproc",
    u"vardef r: integer;\nprocedure Main vardef i: integer; r := 0; for i := 1 to 4 do r := r * 10 + i; next; endproc",
    u"vardef r: integer;\nprocedure Main r := 5; if r > 3 then r := 1; elseif r > 1 then r := 2; else r := 3; end; "
    u"endproc",
    u"vardef r: integer;\nprocedure Main r := 0; repeat r := r + 2; until (r > 7) or not (r < 0); endproc",
    u"vardef r: integer;\nprocedure Add(a, b: integer) r := a + b; endproc\nprocedure Main Add(40, 2); endproc",
    u"procedure Inc(var a: integer) a := a + 1; endproc\n"
    u"procedure Main vardef x: integer; x := 9; Inc(x); endproc",
    u"vardef r: integer;\nprocedure Main r := Choice(2, 5, 6, 7) + Choice(7, 5, 6, 7); endproc",
    u"vardef r: integer;\nprocedure Main vardef k: integer[3]; r := 1;\n"
    u"try k[2] := 3; r := k[2]; except r := r + 10; finally r := -1; end; endproc",
    u"procedure Main vardef s: string; s := 'a' + \"b\"; endproc",
    u"procedure Main for each from Kunden where Umsatz > 100 do next; endproc",
    u"procedure Main update Kunden set Umsatz = Umsatz * 2 where Name = 'x'; endproc",
    u"procedure Main vardef u: real; select u := Umsatz from Kunden where Umsatz > 1; endproc",
    u"procedure F(n: integer): integer if n < 2 then F := 1; else F := n * F(n - 1); end; endproc",
};

// Brackets, quotes and keywords that open, close or divide something, since a misplaced one upsets
// the structure most.
const char16_t* const Pieces[] = {u"(",   u")",      u"[",     u"]",     u",",    u";",     u":=",   u"'",
                                  u"\"",  u"if",     u"then",  u"end",   u"while", u"do",   u"try",  u"except",
                                  u"for", u"next",   u"each",  u"from",  u"procedure", u"endproc", u"vardef", u".",
                                  u"1",   u"Choice", u"and",   u"not",   u"$",    u"{",    u"update", u"select"};

std::u16string Mutate(std::u16string Text, std::mt19937& Random) {
  // The bound is included: Pick(2) answers 0, 1 or 2, giving one to three rounds, and Pick(4)
  // selects among five changes. A table therefore needs its size minus one, while Text.size()
  // itself is a valid insert position.
  auto Pick = [&](size_t Bound) { return std::uniform_int_distribution<size_t>(0, Bound)(Random); };
  const int Rounds = 1 + static_cast<int>(Pick(2));
  for (int Round = 0; Round < Rounds; ++Round) {
    const size_t At = Pick(Text.size());
    // At most 12 characters and never past the end. With At at the end, or the text already cut to
    // nothing, the length is 0 and erasing or doubling does nothing.
    const size_t Length = Pick(std::min<size_t>(12, Text.size() - At));
    switch (Pick(4)) {
      case 0: Text.resize(At); break;
      case 1: Text.erase(At, Length); break;
      case 2: Text.insert(At, Text.substr(At, Length)); break;
      case 3: Text.insert(At, std::u16string(u" ") + Pieces[Pick(std::size(Pieces) - 1)] + u" "); break;
      // Copies a run from another place of the text; substr shortens it by itself when it would
      // pass the end.
      default: Text.insert(At, Text.substr(Pick(Text.size()), Length)); break;
    }
  }
  return Text;
}

}  // namespace

TEST_F(CompilerRobustnessTest, NestingBeyondTheLimitIsASyntaxError) {
  // Deep enough that a parser recursing once per level without a limit would use up its stack. The
  // expected answer is the syntax error 25, and 200 levels must still compile.
  const int Deep = 300000;
  const struct {
    std::u16string Source;
    int Code;
  } Cases[] = {
      {u"procedure P vardef i: integer; i := " + Repeat(u"(", Deep) + u"1; endproc", 25},
      {u"procedure P vardef i: integer; if " + Repeat(u"(", Deep) + u"i = 1 then end; endproc", 25},
      {u"procedure P vardef i: integer; if i = 1" + Repeat(u" or i = 1", Deep) + u" then end; endproc", 25},
      {u"procedure P vardef i: integer; " + Repeat(u"if i = 1 then ", Deep) + u"endproc", 25},
      {u"procedure P vardef i: integer; " + Repeat(u"while i = 1 do ", Deep) + u"endproc", 25},
      {u"procedure P vardef i: integer; i := Choice" + Repeat(u"(1, Choice", Deep) + u"endproc", 25},
      // Within the limit the same shapes compile.
      {u"procedure P vardef i: integer; i := " + Repeat(u"(", 200) + u"1" + Repeat(u")", 200) + u"; endproc", 0},
      {u"procedure P vardef i: integer; " + Repeat(u"if i = 1 then ", 200) + Repeat(u"end; ", 200) + u"endproc",
       0},
  };
  // The sources reach millions of characters, for example 15 * 300000 for the nested while, so a
  // failure shows just the first 60.
  for (const auto& C : Cases) EXPECT_EQ(CompileCode(C.Source), C.Code) << Utf16ToUtf8(C.Source.substr(0, 60));
}

TEST_F(CompilerRobustnessTest, MutatedModulesCompileOrFail) {
  // A seed that does not compile would make its mutations worthless, so this stops the test at
  // once.
  for (const char16_t* Seed : Seeds) ASSERT_EQ(CompileCode(Seed), 0) << Utf16ToUtf8(Seed);
  // A fixed start value makes a run repeatable with the same standard library. One generator
  // serves all rounds, so a failing round can be reached again only by running those before it.
  std::mt19937 Random(20261219);
  // The code is dropped on purpose, as compiling and failing are equally right here. The 14 seeds
  // take turns, about 285 mutations each.
  for (int I = 0; I < 4000; ++I) CompileCode(Mutate(Seeds[I % std::size(Seeds)], Random));
}
