// The compiler: small programs in, their p-code (disassembled to one line)
// or their compile error out.
#include "engine/language/CvpCompiler.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "engine/foundation/CvxDataNumeric.h"
#include "engine/language/CvpLibrary.h"
#include "engine/language/tests/CvpTestDb.h"
#include "platform/rtl/Unicode.h"

namespace {

using CvxData::TCvxDataType;

// Data types are shared objects, so the tests compare them by address and not by content.
const TCvxDataType* PlType(TCvxColumnType Code) { return TCvxDataType::GetCorvoPLDataType(Code); }

std::string U8(const std::u16string& S) { return Utf16ToUtf8(S); }

const char* OpName(uint16_t Op) {
  static const std::map<uint16_t, const char*> names = {
      {pcLocalValue, "LocalValue"}, {pcLocalRef, "LocalRef"},     {pcParamValue, "ParamValue"},
      {pcParamRef, "ParamRef"},     {pcModuleValue, "ModuleValue"}, {pcModuleRef, "ModuleRef"},
      {pcAssign, "Assign"},         {pcCallUser, "CallUser"},     {pcCallClass, "CallClass"},
      {pcColumn, "Column"},         {pcChoice, "Choice"},         {pcReturn, "Return"},
      {pcJump, "Jump"},             {pcJumpTruePop, "JumpTruePop"}, {pcJumpFalsePop, "JumpFalsePop"},
      {pcJumpTrue, "JumpTrue"},     {pcJumpFalse, "JumpFalse"},   {pcForEach, "ForEach"},
      {pcLoopNext, "LoopNext"},     {pcTryEnter, "TryEnter"},     {pcTryLeave, "TryLeave"},
      {pcPop, "Pop"},               {pcPushEmpty, "PushEmpty"},   {pcObjectOf, "ObjectOf"},
      {pcSql, "Sql"},               {pcSelectValue, "SelectValue"}, {pcActiveObject, "ActiveObject"},
      {pcAdd, "Add"},               {pcSubtract, "Subtract"},     {pcMultiply, "Multiply"},
      {pcDivide, "Divide"},         {pcAnd, "And"},               {pcOr, "Or"},
      {pcNot, "Not"},               {pcEqual, "Equal"},           {pcLess, "Less"},
      {pcLessOrEqual, "LessOrEqual"}, {pcGreater, "Greater"},     {pcGreaterOrEqual, "GreaterOrEqual"},
      {pcNotEqual, "NotEqual"},     {pcStatement, "Stmt"}};
  // An instruction missing from the table prints as "?", and its operands are read as WordCount
  // says. A new one with word operands must be entered in both places.
  auto it = names.find(Op);
  return it == names.end() ? "?" : it->second;
}

// Number of 16-bit operands behind an instruction. A wrong count shifts the reading position and
// garbles the rest of the line. Literals, jumps, statement marks, TryEnter, ForEach and Sql have
// operands of other shapes and are read in Disassemble itself.
int WordCount(uint16_t Op) {
  switch (Op) {
    case pcLocalValue: case pcLocalRef: case pcParamValue: case pcParamRef: case pcModuleValue:
    case pcModuleRef: case pcCallUser: case pcCallClass: case pcColumn:
      return 2;
    case pcAssign:
      return 3;
    case pcChoice: case pcPop:
      return 1;
    default:
      return 0;
  }
}

// One line of instructions; jump and try targets are instruction numbers
// (0-based; the number behind the last one is the end of the code).
std::string Disassemble(const std::string& Tokens) {
  // Works in two passes. The first decodes the instructions and writes targets as addresses in
  // braces, since a forward target has no number yet; the second turns these addresses into
  // instruction numbers. The Extract calls move pos past what they read.
  TCvpProgram p(Tokens);
  std::vector<int32_t> starts;
  std::vector<std::string> parts;
  // Between SelectValue and the next Pop, that Pop carries one extra word, printed as "rel". The
  // flag is cleared right there, so later pops are read with their single operand again.
  bool inSelect = false;
  int32_t pos = 1;
  while (pos <= p.Size()) {
    starts.push_back(pos);
    const uint16_t op = p.ExtractPCode(pos);
    std::ostringstream s;
    if (op == pcLiteral) {
      // The type code stands in front of the value and decides how it is stored, so it has to be
      // read first. Floats get an "f" to tell them from integers, and true prints as 1.
      const uint16_t code = p.ExtractLiteralType(pos);
      const TCvxDataType* type = PlType(static_cast<TCvxColumnType>(code));
      TCvxDataValue v;
      TCvxDataType::InitValue(v);
      p.ExtractLiteral(pos, type, v);
      if (code == ctWideString) {
        std::u16string text;
        type->GetWideString(v, text);
        s << "'" << U8(text) << "'";
      } else if (code == ctFloat) {
        s << type->GetDouble(v) << "f";
      } else if (code == ctInt64 || code == ctBoolean) {
        s << type->GetInteger(v);
      } else {
        s << "lit" << code;
      }
    } else {
      s << OpName(op);
      if (op == pcStatement) {
        // The unit is read in a statement of its own so that the word is taken before the line
        // number behind it.
        const uint16_t unit = p.ExtractWord(pos);
        s << " " << unit << ":" << p.ExtractLongInt(pos);
      } else if (op >= pcJump && op <= pcJumpFalse) {
        const int32_t disp = p.ExtractLongInt(pos);
        // The distance counts from behind the operand, and pos is already there because the
        // operand was read on the line before.
        s << " {" << pos + disp << "}";
      } else if (op == pcTryEnter) {
        // Two absolute addresses, unlike the distances of jumps. Zero means absent and prints "-",
        // and a negative one marks a finally part: "finally->10 ->14" for try with finally, "->11
        // -" for try with except.
        for (int i = 0; i < 2; ++i) {
          const int32_t address = p.ExtractLongInt(pos);
          if (address == 0)
            s << " -";
          else if (address < 0)
            s << " finally{" << -address << "}";
          else
            s << " {" << address << "}";
        }
      } else if (op == pcForEach) {
        // A count comes first, then that many relation numbers: "ForEach 1 1" is one relation,
        // number 1.
        const uint16_t n = p.ExtractWord(pos);
        s << " " << n;
        for (int i = 0; i < n; ++i) s << " " << p.ExtractWord(pos);
      } else if (op == pcSql) {
        s << " " << U8(p.ExtractString(pos));
      } else {
        for (int i = 0; i < WordCount(op); ++i) s << " " << p.ExtractWord(pos);
        if (op == pcPop && inSelect) s << " rel " << p.ExtractWord(pos);
      }
      if (op == pcSelectValue) inSelect = true;
      if (op == pcPop) inSelect = false;
    }
    parts.push_back(s.str());
  }
  // The position behind the code counts as one more start, so a jump to the very end gets a number
  // instead of "?".
  starts.push_back(pos);
  // Addresses in braces become "->" and an instruction number.
  for (auto& part : parts) {
    size_t open;
    // Loops because TryEnter may hold two addresses, and ends because the replacement has no
    // brace. A "{" in a string literal or SQL text would be taken for an address too, so the test
    // sources must not contain one.
    while ((open = part.find('{')) != std::string::npos) {
      const size_t close = part.find('}', open);
      const int32_t address = std::stoi(part.substr(open + 1, close - open - 1));
      size_t i = 0;
      while (i < starts.size() && starts[i] != address) ++i;
      // A "?" means that the target is not the start of an instruction, so the jump would land
      // inside one.
      part.replace(open, close - open + 1, "->" + (i < starts.size() ? std::to_string(i) : "?"));
    }
  }
  std::string out;
  // Parts are joined with a semicolon, and the text of an Sql instruction ends with its own, which
  // gives the ";;" in the update case.
  for (auto& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

// A small class library: a default class with static procedures, a class
// with members, an array class and an enumeration; a database with one table.
class CompilerTest : public ::testing::Test {
 protected:
  // The order of the additions fixes the numbers in the expected code: System is class 1, File 2
  // and the integer array 3. Members count from 0, so "CallClass 1 1" is Now and "CallClass 2 2"
  // is Size. Adding something in between would change these expectations.
  CompilerTest() {
    auto system = std::make_unique<TCvpClass>(u"System", u"System", nullptr, true);
    auto max = std::make_unique<TCvpProcedure>(1, u"Max3", PlType(ctInt64),
                                                      TCvpProcedureAttributes{cmaStatic}, u"");
    max->SetParameters(Params({{u"a", tppIn}, {u"b", tppIn}, {u"c", tppIn}}));
    // The third parameter may be left out; the compiler then supplies a literal, so Max3(1, 2)
    // pushes 1, 2 and 0.
    max->SetMandatoryParamCount(2);
    system->AddProcedure(std::move(max));
    auto now = std::make_unique<TCvpProcedure>(2, u"Now", PlType(ctDateTime),
                                                      TCvpProcedureAttributes{cmaStatic}, u"");
    // Code completion asks for tlnEnglish. Now and ReadLn are marked with it, while Max3, Name and
    // Size have no language and are not offered.
    now->SetLanguages({tlnEnglish});
    system->AddProcedure(std::move(now));
    Library.AddClass(std::move(system));
    auto file = std::make_unique<TCvpClass>(u"File", u"Datei", nullptr, false);
    auto readLn = std::make_unique<TCvpProcedure>(1, u"ReadLn", PlType(ctWideString),
                                                         TCvpProcedureAttributes{}, u"");
    readLn->SetLanguages({tlnEnglish});
    file->AddProcedure(std::move(readLn));
    file->AddProcedure(std::make_unique<TCvpProcedure>(2, u"Name", PlType(ctWideString),
                                                              TCvpProcedureAttributes{cmaProperty}, u""));
    file->AddProcedure(std::make_unique<TCvpProcedure>(
        3, u"Size", PlType(ctInt64), TCvpProcedureAttributes{cmaProperty, cmaReadOnly}, u""));
    FileClassId = Library.AddClass(std::move(file));
    Library.AddClass(std::make_unique<TCvpArrayClass>(u"IntegerArray", PlType(ctInt64)));
    Library.AddEnumeration(std::make_unique<TCvxEnumType>(
        u"Colors", false, false, std::vector<TCvxEnumItem>{{u"Red", 1}, {u"Green", 2}, {u"Blue", 3}}, 6));
    TTestRelation& kunden = Catalog.Open(1, u"Kunden");
    kunden.AddColumn(u"Name", CvxData::TCvxDataType::GetStringType(ctWideString, true, 40, u"", 6));
    kunden.AddColumn(u"Umsatz", PlType(ctFloat));
    // A name without a table or class in front can also be such a database value: Gold compiles to
    // the literal 7.
    Catalog.EnumValues[u"Gold"] = 7;
    Environment.SetAvailableRltnIdxs(Catalog.Legal);
  }

  std::unique_ptr<TkqObjectList<TCvpParameter>> Params(
      std::initializer_list<std::pair<std::u16string, TCvpPassType>> List) {
    auto params = std::make_unique<TkqObjectList<TCvpParameter>>(true);
    // All parameters are integers; the callers choose just name and passing.
    for (auto& [name, pass] : List) params->Add(std::make_unique<TCvpParameter>(name, PlType(ctInt64), pass));
    return params;
  }

  // Compiles Source as module "Main" (with an optional active class) and
  // answers the code of the whole program.
  std::string CompileModule(const std::u16string& Source, const std::u16string& ActiveClass = u"") {
    // The unit list is renewed but Program is not: each call adds a module to it, and the code of
    // all of them is answered. Tests that count from the first instruction call Program.Clear()
    // before.
    Units.assign(1, {});
    std::u16string path = u"dir/Main.cvp";
    std::copy(path.begin(), path.end(), Units[0].FilePath);
    std::copy(ActiveClass.begin(), ActiveClass.end(), Units[0].ActiveClassName);
    // The unit keeps a bare pointer to the text, so the text must live on in the fixture.
    SourceText = Source;
    Units[0].Source = SourceText.c_str();
    Compiler.Compile(Units, u"", &Program, &Environment);
    return Disassemble(Program.GetTokenStream());
  }

  std::string Block(const std::u16string& Source, int16_t ClassId = 0) {
    std::string tokens;
    // There is no module here, so statement marks carry unit 0. Without a program the source
    // cannot call user procedures.
    Compiler.CompileBlock(ClassId, Source, TCvxRltnIdxSet{}, tokens, nullptr, &Environment);
    return Disassemble(tokens);
  }

  std::string Condition(const std::u16string& Source) {
    std::string tokens;
    Compiler.CompileBooleanExpression(0, Source, 0, TCvxRltnIdxSet{}, tokens, &Environment);
    return Disassemble(tokens);
  }

  std::string Expression(const std::u16string& Source, const TCvxDataType** Type = nullptr) {
    std::string tokens;
    const TCvxDataType* type = Compiler.CompileScalarExpression(0, Source, TCvxRltnIdxSet{}, tokens, nullptr,
                                                                &Environment);
    if (Type) *Type = type;
    return Disassemble(tokens);
  }

  TCvpLibrary Library;
  TTestCatalog Catalog;
  TCvpDbEnvironment Environment{&Library, &Catalog};
  TCvpCompiler Compiler;
  TCvpProgram Program;
  TCvpUnitList Units;
  std::u16string SourceText;
  int16_t FileClassId = 0;
};

// The error of a compilation: its code, message and where it happened.
struct TErrorCase {
  std::u16string Source;
  int Code;
  std::string Message;
  int32_t Line;  // 0: no position (a plain engine error)
  int32_t Char;
};

std::string Describe(const std::exception& E) {
  std::ostringstream s;
  // The type with a position is asked for first, as the plain engine form would drop it. An
  // exception of neither type is shown with code 0 and its own text.
  if (auto c = dynamic_cast<const ECvxCompilerError*>(&E))
    s << c->Code() << " " << U8(c->Message()) << " @" << U8(c->ErrorUnitName()) << ":" << c->ErrorLineNo() << ":"
      << c->ErrorCharNo();
  else if (auto e = dynamic_cast<const ECvxEngine*>(&E))
    s << e->Code() << " " << U8(e->Message());
  else
    s << "0 " << E.what();
  return s.str();
}

}  // namespace

TEST_F(CompilerTest, ModulesAndDeclarations) {
  EXPECT_EQ(CompileModule(u" "), "");
  EXPECT_EQ(CompileModule(u"vardef a, b: integer;"), "");
  // This is the second module: the blank source above was compiled into the same program and took
  // number 0.
  TCvpModule* module = Program.GetModule(1);
  ASSERT_EQ(module->GlobalVariableCount(), 2);
  EXPECT_EQ(module->GetVariable(1)->Name(), u"b");
  EXPECT_EQ(module->GetVariable(1)->Address(), 11);
  EXPECT_EQ(module->GetVariable(0)->DataType(), PlType(ctInt64));
  EXPECT_EQ(module->Name(), u"Main");
  EXPECT_FALSE(Units[0].IsJob);

  Program.Clear();
  EXPECT_EQ(CompileModule(u"procedure P endproc\n"
                          u"procedure Q(var a: integer; b, c: string): Colors;\n"
                          u"  vardef x: IntegerArray; vardef k: integer[3, 4];\n"
                          u"endproc"),
            "Return; Stmt 1:3; Stmt 1:3; Return");
  module = Program.GetModule(0);
  ASSERT_EQ(module->ProcedureCount(), 2);
  TCvpProcedure* q = module->GetProcedure(1);
  EXPECT_EQ(q->Id(), 2);
  EXPECT_EQ(q->Address(), 3);
  EXPECT_EQ(q->ParameterCount(), 3);
  EXPECT_EQ(q->GetParameter(0)->PassType(), tppInOut);
  // The "var" ends with its group at the semicolon, so a is passed by reference while b and c are
  // passed by value.
  EXPECT_EQ(q->GetParameter(2)->PassType(), tppIn);
  EXPECT_EQ(q->GetParameter(2)->DataType(), PlType(ctWideString));
  EXPECT_EQ(q->ResultType(), Library.GetEnumeration(1));
  EXPECT_EQ(q->GetLocalVariable(0)->DataType(), Library.GetClass(3));
  // "integer[3, 4]" and IntegerArray lead to the same class, so the bounds are no part of the
  // type.
  EXPECT_EQ(q->GetLocalVariable(1)->DataType(), Library.GetClass(3));
  EXPECT_EQ(module->GetProcedure(0)->ParameterCount(), 0);
}

TEST_F(CompilerTest, Statements) {
  struct TCase {
    std::u16string Body;
    std::string Code;
  };
  const std::u16string head = u"procedure Proc(p: integer) vardef i, x: integer; vardef f: File; vardef b: boolean;\n";
  // The first instruction of a body is number 4. The for loop stores 1, tests i > 3 from 7 on and
  // jumps back to 7, so its upper bound is loaded anew each round. In the try with except, the
  // jump at 10 leads the undisturbed path over the handler. The empty for each has its body
  // between the exit jump at 9 and the jump back to LoopNext at 10.
  const TCase cases[] = {
      {u"if i = 1 then x := 1; end;",
       "LocalRef 0 0; 1; Equal; JumpFalsePop ->12; Stmt 1:2; 1; Assign 2 1 0; Pop 1; Return"},
      {u"if i = 1 then x := 1; else x := 2; end;",
       "LocalRef 0 0; 1; Equal; JumpFalsePop ->13; Stmt 1:2; 1; Assign 2 1 0; Pop 1; Jump ->17; "
       "Stmt 1:2; 2; Assign 2 1 0; Pop 1; Return"},
      {u"if i = 1 then x := 1; elseif i = 2 then x := 2; end;",
       "LocalRef 0 0; 1; Equal; JumpFalsePop ->13; Stmt 1:2; 1; Assign 2 1 0; Pop 1; Jump ->21; "
       "LocalRef 0 0; 2; Equal; JumpFalsePop ->21; Stmt 1:2; 2; Assign 2 1 0; Pop 1; Return"},
      {u"while i < 3 do i := i + 1; end;",
       "LocalRef 0 0; 3; Less; JumpFalsePop ->15; Stmt 1:2; LocalRef 0 0; 1; Add; Assign 2 0 0; Pop 1; "
       "Jump ->4; Return"},
      {u"while b = true\n i := 1; end;",
       "LocalRef 3 0; 1; Equal; JumpFalsePop ->13; Stmt 1:3; 1; Assign 2 0 0; Pop 1; Jump ->4; Return"},
      {u"repeat i := 1; until i > 2;",
       "Stmt 1:2; 1; Assign 2 0 0; Pop 1; LocalRef 0 0; 2; Greater; JumpFalsePop ->4; Return"},
      {u"for i := 1 to 3 do x := i; next;",
       "1; Assign 2 0 0; Pop 1; LocalValue 0 0; 3; Greater; JumpTruePop ->21; Stmt 1:2; LocalRef 0 0; "
       "Assign 2 1 0; Pop 1; LocalValue 0 0; 1; Add; Assign 2 0 0; Pop 1; Jump ->7; Return"},
      {u"for each from Kunden where Umsatz > 100 do next;",
       "ForEach 1 1; Column 1 2; 100; Greater; LoopNext; Jump ->11; Jump ->8; Return"},
      {u"try x := 1; finally x := 2; end;",
       "TryEnter finally->10 ->14; Stmt 1:2; 1; Assign 2 1 0; Pop 1; TryLeave; Stmt 1:2; 2; Assign 2 1 0; Pop 1; "
       "Return"},
      {u"try x := 1; except x := 2; end;",
       "TryEnter ->11 -; Stmt 1:2; 1; Assign 2 1 0; Pop 1; TryLeave; Jump ->15; Stmt 1:2; 2; Assign 2 1 0; "
       "Pop 1; Return"},
      {u"update Kunden set Umsatz = Umsatz * 2 where Name = 'x';",
       "Sql update Kunden set Umsatz = Umsatz * 2 where Name = 'x';; Return"},
      {u"select x := Umsatz + 1 from Kunden where Name = 'a';",
       "SelectValue; Column 1 2; 1; Add; Assign 2 1 0; Pop 1 rel 1; Column 1 1; 'a'; Equal; Return"},
      {u"f.Name := 'n';", "LocalRef 2 0; 'n'; Assign 8 1 0; Pop 1; Return"},
      {u"x := f.Size;", "LocalRef 2 0; ObjectOf; CallClass 2 2; Assign 2 1 0; Pop 1; Return"},
      {u"f.ReadLn;", "LocalRef 2 0; ObjectOf; CallClass 2 0; Pop 1; Return"},
      {u"Kunden.Umsatz := p;", "ParamRef 0 0; Assign 14 1 2; Pop 1; Return"},
      {u"Proc(i);", "LocalValue 0 0; CallUser 1 0; Pop 1; Return"},
  };
  // Instructions 0 to 3 are the markers of the declarations and of the
  // statement; jump targets count from there.
  const std::string prefix = "Stmt 1:1; Stmt 1:1; Stmt 1:1; Stmt 1:2; ";
  for (const TCase& c : cases) {
    Program.Clear();
    const std::string code = CompileModule(head + c.Body + u"\nendproc");
    // Asserted and not just expected, because substr on the next line throws when the code is
    // shorter than the prefix.
    ASSERT_EQ(code.substr(0, prefix.size()), prefix) << U8(c.Body);
    EXPECT_EQ(code.substr(prefix.size()), c.Code) << U8(c.Body);
  }
}

TEST_F(CompilerTest, ConditionsAndExpressions) {
  struct TCase {
    std::u16string Source;
    std::string Code;
  };
  // "and" binds tighter than "or". In the first case JumpTrue skips to 13, the end, when the first
  // test already holds, and JumpFalse skips the third test and the And to reach the Or at 12.
  // Choice counts its selector too, so three alternatives make "Choice 4". The stray "x" behind a
  // finished condition is no error here.
  const TCase conditions[] = {
      {u"Umsatz = 1 or Umsatz = 2 and Name = 'x'",
       "Column 1 2; 1; Equal; JumpTrue ->13; Column 1 2; 2; Equal; JumpFalse ->12; Column 1 1; 'x'; Equal; And; Or"},
      {u"not Umsatz = 1", "Column 1 2; 1; Equal; Not"},
      {u"(Umsatz = 1) and (Gold = 2)", "Column 1 2; 1; Equal; JumpFalse ->8; 7; 2; Equal; And"},
      {u"(Umsatz + 1) * 2 = 4", "Column 1 2; 1; Add; 2; Multiply; 4; Equal"},
      {u"Kunden.Name # 'a' x", "Column 1 1; 'a'; NotEqual"},
      {u"Colors.Green >= -5", "2; -5; GreaterOrEqual"},
      {u"Choice(2, 'a', 'b', 'c') <= Max3(1, 2)",
       "2; 'a'; 'b'; 'c'; Choice 4; PushEmpty; 1; 2; 0; CallClass 1 0; LessOrEqual"},
  };
  for (const TCase& c : conditions) EXPECT_EQ(Condition(c.Source), c.Code) << U8(c.Source);

  struct TTypeCase {
    std::u16string Source;
    std::string Code;
    const TCvxDataType* Type;
  };
  // Equal operators group from the left, so 10 - 4 - 3 is 3 and not 9. One real factor makes the
  // product real. An enumeration item is stored as its number but keeps the enumeration as its
  // type.
  const TTypeCase expressions[] = {
      {u"10 - 4 - 3", "10; 4; Subtract; 3; Subtract", PlType(ctInt64)},
      {u"2 * 1.5 * 3", "2; 1.5f; Multiply; 3; Multiply", PlType(ctFloat)},
      {u"Choice(1, 'a', Name)", "1; 'a'; Column 1 1; Choice 3", PlType(ctWideString)},
      {u"Colors.Blue", "3", Library.GetEnumeration(1)},
      {u"true", "1", PlType(ctBoolean)},
  };
  for (const TTypeCase& c : expressions) {
    const TCvxDataType* type = nullptr;
    EXPECT_EQ(Expression(c.Source, &type), c.Code) << U8(c.Source);
    EXPECT_EQ(type, c.Type) << U8(c.Source);
  }
}

TEST_F(CompilerTest, CallsAndArguments) {
  const std::u16string module =
      u"procedure Two(a: integer; var b: integer)\nendproc\n"
      u"procedure Main(p: integer) vardef i: integer; vardef f: File;\n";
  struct TCase {
    std::u16string Body;
    std::string Code;
  };
  // The declaration of the called procedure decides how an argument is pushed: the same i goes as
  // LocalValue for a and as LocalRef for the var parameter b. A static class call reserves an
  // empty entry for its result first, a user call does not. A call used as a statement drops what
  // is left with Pop 1.
  const TCase cases[] = {
      {u"Two(i, i);", "LocalValue 0 0; LocalRef 0 0; CallUser 1 0; Pop 1"},
      {u"Two(p, p);", "ParamValue 0 0; ParamRef 0 0; CallUser 1 0; Pop 1"},
      {u"i := Max3(i, 2, 3);", "PushEmpty; LocalValue 0 0; 2; 3; CallClass 1 0; Assign 2 0 0; Pop 1"},
      {u"Now;", "PushEmpty; CallClass 1 1; Pop 1"},
  };
  for (const TCase& c : cases) {
    Program.Clear();
    const std::string code = CompileModule(module + c.Body + u"\nendproc");
    const std::string prefix = "Return; Stmt 1:3; Stmt 1:3; Stmt 1:4; ";
    ASSERT_EQ(code.substr(0, prefix.size()), prefix) << U8(c.Body);
    EXPECT_EQ(code.substr(prefix.size()), c.Code + "; Return") << U8(c.Body);
  }
  // Members of the active class need no object in front of them.
  Program.Clear();
  // The first ActiveObject is the target whose property Name is assigned, the second the object
  // ReadLn is called on. The target is pushed before the right side is evaluated, because Assign
  // finds it below the value.
  EXPECT_EQ(CompileModule(u"procedure P\n Name := ReadLn;\nendproc", u"File"),
            "Stmt 1:2; ActiveObject; ActiveObject; ObjectOf; CallClass 2 0; Assign 8 1 0; Pop 1; Return");
}

TEST_F(CompilerTest, CompileErrors) {
  const std::u16string head = u"procedure P vardef i: integer; vardef f: File;\n";
  const TErrorCase cases[] = {
      {u"x := 1;", 56, "\"Identifier\" expected but \"x\" found", 2, 1},
      {u"while i = 1 i := 2; end;", 56, "\"Identifier\" expected but \"i\" found", 2, 13},
      {u"for Kunden.Umsatz := 1 to 2 do next;", 25,
       "Syntax error in expression \"For variable must be a local integer variable.\"", 2, 5},
      {u"for each from Nowhere do next;", 25, "Syntax error in expression \"Table name expected\"", 2, 15},
      {u"update Kunden set Nowhere = 1;", 56, "\"Identifier\" expected but \"Nowhere\" found", 2, 19},
      {u"i := -i;", 56, "\"Number\" expected but \"i\" found", 2, 7},
      {u"i := ;", 136, "\";\" is not a method or property of class \"[Unknown]\"", 2, 6},
      {u"i := f.Nothing;", 136, "\"Nothing\" is not a method or property of class \"File\"", 2, 8},
      {u"i := i.x;", 44, "Type mismatch: BigInt->class", 0, 0},
      {u"i := Choice('x', 1);", 44, "Type mismatch: Integer", 0, 0},
      {u"i := Max3(1);", 0, "Not enough parameters", 0, 0},
      {u"i := Max3(1, 2, 3, 4);", 56, "\"\" expected but \",\" found", 2, 18},
      {u"i := Max3('a', 2);", 44, "Type mismatch: String->Integer", 0, 0},
      {u"i := Colors.Purple;", 56, "\"Identifier\" expected but \"Purple\" found", 2, 13},
      {u"try i := 1; end;", 56, "\"except\" expected but \"end\" found", 2, 13},
      {u"if i = 1 then i := 1;", 136, "\"endproc\" is not a method or property of class \"[Unknown]\"", 3, 1},
      {u"Now := 1;", 25, "Syntax error in expression \"Assignment expected\"", 2, 1},
      {u"i := 1 i := 2;", 56, "\"\" expected but \"i\" found", 2, 8},
      {u"i := 24 / 4;", 44, "Type mismatch: Real->Integer", 0, 0},
      {u"i := 'x';", 44, "Type mismatch: String->Integer", 0, 0},
      {u"vardef k: integer[2]; k[1] := 1.5;", 44, "Type mismatch: Real->Integer", 0, 0},
      {u"P := 1;", 25, "Syntax error in expression \"Assignment expected\"", 2, 1},
  };
  for (const TErrorCase& c : cases) {
    // A case that fails halfway must not leave its part of a module for the next one.
    Program.Clear();
    std::ostringstream expected;
    expected << c.Code << " " << c.Message;
    if (c.Line) expected << " @dir/Main.cvp:" << c.Line << ":" << c.Char;
    try {
      CompileModule(head + c.Source + u"\nendproc");
      ADD_FAILURE() << "compiled: " << U8(c.Source);
    } catch (const std::exception& e) {
      EXPECT_EQ(Describe(e), expected.str()) << U8(c.Source);
    }
  }
  try {
    // At module level a statement is not allowed, so the compiler asks for a procedure at the
    // first token.
    CompileModule(u"i := 1;");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(Describe(e), "56 \"procedure\" expected but \"i\" found @dir/Main.cvp:1:1");
  }
}

TEST_F(CompilerTest, EntryPoints) {
  EXPECT_EQ(Block(u"Kunden.Umsatz := 1; Max3(1, 2);"),
            "Stmt 0:1; 1; Assign 14 1 2; Pop 1; Stmt 0:1; PushEmpty; 1; 2; 0; CallClass 1 0; Pop 1");
  try {
    // A scalar expression has to use up the whole text, unlike a condition. There is no unit,
    // hence the empty name in front of the position.
    Expression(u"1 + 2 x");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(Describe(e), "56 \"End of input\" expected but \"x\" found @:1:7");
  }
  // With a program: the expression may call its procedures; the program is cut back.
  CompileModule(u"procedure F: integer endproc");
  // The expression is compiled at the end of the program and its code then moved out to tokens.
  // The equal size shows that nothing of it stays behind.
  const int32_t size = Program.Size();
  std::string tokens;
  EXPECT_EQ(Compiler.CompileScalarExpression(0, u"F + 1", TCvxRltnIdxSet{}, tokens, &Program, &Environment),
            PlType(ctInt64));
  EXPECT_EQ(Disassemble(tokens), "CallUser 1 0; 1; Add");
  EXPECT_EQ(Program.Size(), size);
  // Validation answers the type alone and, unlike compiling, lets trailing text pass.
  EXPECT_EQ(Compiler.ValidateScalarExpression(0, &Environment, u"Umsatz * 2 trailing"), PlType(ctFloat));
  // The comparison goes by the written tokens: blanks do not matter, but 2+1 differs from 1+2
  // although the values are equal.
  EXPECT_TRUE(Compiler.IsSameScalarExpression(0, u"1+2", u"1 + 2"));
  EXPECT_FALSE(Compiler.IsSameScalarExpression(0, u"1+2", u"2+1"));
  EXPECT_EQ(Compiler.ParseDataType(u"date"), PlType(ctDate));
  EXPECT_THROW(Compiler.ParseDataType(u"word"), ECvpUnexpectedToken);
  auto params = Compiler.ParseParameterList(u"var a, b: integer; c: string");
  ASSERT_EQ(params->Count(), 3);
  // The "var" covers both names up to the semicolon, so b is passed by reference as well.
  EXPECT_EQ(params->GetItem(1)->PassType(), tppInOut);
  EXPECT_EQ(params->GetItem(2)->DataType(), PlType(ctWideString));
}

TEST_F(CompilerTest, CodeCompletionAndDefinitions) {
  std::vector<TCvpPotentialSymbol> symbols;
  // Line and column count from 1 and point at the R behind the dot. The type of f narrows the list
  // to members of File, and the language leaves ReadLn.
  Compiler.RetrievePotentialSymbols(u"procedure P vardef f: File;\n f.R", 2, 4, &Program, &Environment, symbols,
                                    {tlnEnglish});
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].Name, u"ReadLn");
  symbols.clear();
  Compiler.RetrievePotentialSymbols(u"procedure P vardef i: integer;\n i := N", 2, 7, &Program, &Environment,
                                    symbols, {tlnEnglish});
  ASSERT_EQ(symbols.size(), 2u);
  // P is offered although an N stands at the given position, so the list is not narrowed by the
  // name being typed there.
  EXPECT_EQ(symbols[0].Name, u"P");
  EXPECT_EQ(symbols[1].Name, u"Now");
  // The module compiled up to that position is taken out of the program again.
  EXPECT_EQ(Program.Size(), 0);
  try {
    // The position lies inside the word "procedure", where no choice of names exists. The error
    // names the start of that word, 1:1, and not the requested column 5.
    Compiler.RetrievePotentialSymbols(u"procedure P\n endproc", 1, 5, &Program, &Environment, symbols,
                                      {tlnEnglish});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(Describe(e),
              "25 Syntax error in expression \"An dieser Stelle wird keine Elementauswahl angeboten.\" @:1:1");
  }

  Units.assign(1, {});
  std::u16string path = u"Main.cvp";
  std::copy(path.begin(), path.end(), Units[0].FilePath);
  SourceText = u"procedure P\nvardef count: integer;\ncount := 1;\nendproc";
  Units[0].Source = SourceText.c_str();
  std::u16string unit;
  int32_t line = 0, column = 0;
  EXPECT_TRUE(Compiler.FindSymbolDefinition(Units, u"", &Environment, u"Main", 3, 3, unit, line, column));
  EXPECT_EQ(unit, u"Main");
  EXPECT_EQ(line, 2);
  EXPECT_EQ(column, 8);
  // Column 10 is the literal 1, which has no definition, so the answer is false and not an error.
  EXPECT_FALSE(Compiler.FindSymbolDefinition(Units, u"", &Environment, u"Main", 3, 10, unit, line, column));
}
