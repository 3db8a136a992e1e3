// Report jobs: compiled from their text and printed through the interpreter
// onto a character-cell test device, checked against the page text.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "engine/language/CvpCompiler.h"
#include "engine/language/CvpInterpreter.h"
#include "engine/language/CvpLibrary.h"
#include "engine/language/tests/CvpTestDb.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Unicode.h"

namespace {

// A sheet of 30 by 6 cells; every character is one cell wide and high.
struct TTestDevice {
  // Starting with one empty page keeps back() valid in Flush and lets a job without a page break
  // end up as page 1.
  std::vector<std::string> Pages{""};
  std::vector<std::string> Fonts;
  // Keyed by row, so text that is printed out of order, such as a footer, still comes out from top
  // to bottom.
  std::map<int32_t, std::string> Lines;

  void Flush() {
    for (auto& [Y, Text] : Lines) Pages.back() += std::to_string(Y) + "|" + Text + "\n";
    Lines.clear();
  }
};

// A default class whose one static procedure Str writes its integer
// argument as text.
class TTextClass : public TCvpClass {
 public:
  // The class is a default class and Str is static, so a job can write Str(7) without naming a
  // class or an object.
  TTextClass() : TCvpClass(u"Text", u"Text", nullptr, true) {
    auto Str = std::make_unique<TCvpBuiltInProcedure>(1, u"Str", StringType(), TCvpProcedureAttributes{cmaStatic}, u"");
    auto Parameters = std::make_unique<TkqObjectList<TCvpParameter>>(true);
    Parameters->Add(
        std::make_unique<TCvpParameter>(u"Value", CvxData::TCvxDataType::GetCorvoPLDataType(ctInt64), tppIn));
    Str->SetParameters(std::move(Parameters));
    AddProcedure(std::move(Str));
  }
  void ExecuteProcedure(const TCvpProcedure*, TCvpValueStack& Arguments) const override {
    // The argument is on top and the empty entry for the result below it. The number is read
    // first, the text goes into entry -2, and popping the argument leaves the result on top.
    const int64_t Value = Arguments.GetStackDataType(-1)->GetInteger(*Arguments.GetStackDataValue(-1));
    StringType()->SetWideString(*Arguments.ReplaceEmptyStackItem(-2, StringType()), Utf8ToUtf16(std::to_string(Value)));
    Arguments.Pop(1);
  }

 private:
  static const CvxData::TCvxDataType* StringType() { return CvxData::TCvxDataType::GetCorvoPLDataType(ctWideString); }
};

class CompilerJobTest : public ::testing::Test {
 protected:
  CompilerJobTest() {
    Library.AddClass(std::make_unique<TTextClass>());
    Interpreter.SetPrintingCallbacks(
        [this](int32_t X, int32_t Y, const std::u16string& S) {
          std::string& Line = Device.Lines[Y];
          // The line is padded with blanks up to X, because replace throws when its start lies
          // behind the end. Cells and bytes agree as long as the printed text is ASCII.
          if (Line.size() < static_cast<size_t>(X)) Line.resize(static_cast<size_t>(X), ' ');
          Line.replace(static_cast<size_t>(X), S.size(), Utf16ToUtf8(S));
        },
        [](const std::u16string&, int32_t, int32_t Count, int32_t& W, int32_t& H) {
          W = Count;
          H = 1;
        },
        [this] {
          // The rows collected so far belong to the page that ends, so they are written out before
          // the new page is added.
          Device.Flush();
          Device.Pages.emplace_back();
        },
        [](int32_t& W, int32_t& H) {
          W = 30;
          H = 6;
        },
        [this](const std::u16string& Face, int16_t Size, bool Bold, bool Italic, bool Underline) {
          Device.Fonts.push_back("[" + Utf16ToUtf8(Face) + "] " + std::to_string(Size) + (Bold ? " b" : "") +
                                 (Italic ? " i" : "") + (Underline ? " u" : ""));
        });
  }

  // Units holds a bare pointer to the text, which is why the text is kept in the member
  // SourceText. The path is copied without a terminator and relies on the freshly initialized unit
  // record for it.
  void Compile(const std::u16string& Source) {
    Units.assign(1, {});
    const std::u16string Path = u"Report.job";
    std::copy(Path.begin(), Path.end(), Units[0].FilePath);
    SourceText = Source;
    Units[0].Source = SourceText.c_str();
    Compiler.Compile(Units, u"", &Program, &Environment);
  }
  std::string Print(const std::u16string& Source) {
    Compile(Source);
    Interpreter.PrintJob(u"Report", &Program, &Context);
    // The last page gets no page break from the interpreter, so its rows are still in Lines and
    // must be written here.
    Device.Flush();
    std::string All;
    for (size_t I = 0; I < Device.Pages.size(); ++I) All += "-- page " + std::to_string(I + 1) + "\n" + Device.Pages[I];
    return All;
  }

  TCvpLibrary Library;
  TTestCatalog Catalog;
  TCvpDbEnvironment Environment{&Library, &Catalog};
  TCvpContext Context{&Library, nullptr};
  TCvpCompiler Compiler;
  TCvpProgram Program;
  TCvpUnitList Units;
  std::u16string SourceText;
  TCvpInterpreter Interpreter;
  TTestDevice Device;
};

TEST_F(CompilerJobTest, JobsPrint) {
  // "$$" prints one "$". In "$(1 + 2 : 5 40 RJust 6)" the 3 fills 5 cells and 40 is set right in
  // 6, so eight blanks stand between them. Str(3) + Str(4) joins texts to "34". In the last case
  // the header does not appear on page 1.
  const struct {
    std::u16string Source;
    std::string Pages;
  } Cases[] = {
      {u"Hello $$ world\nsecond line\n", "-- page 1\n0|Hello $ world\n1|second line\n"},
      {u"$(1 + 2 : 5 40 RJust 6)|\n", "-- page 1\n0|3        40|\n"},
      {u"Total $(2 * 21), done\n", "-- page 1\n0|Total 42, done\n"},
      // Output items may call library procedures.
      {u"$(Str(7))\n", "-- page 1\n0|7\n"},
      {u"<$Str(12)>$(Str(3) + Str(4) RJust 4)\n", "-- page 1\n0|<12>  34\n"},
      {u"before\n.prologue\nfirst\n.header\nHEAD\n.footer\nfoot\n",
       "-- page 1\n0|before\n1|first\n4|foot\n"},
  };
  for (const auto& C : Cases) {
    Program.Clear();
    // The printing callbacks reach the device through the fixture, so assigning a new one is
    // enough to drop the pages and fonts of the previous case.
    Device = TTestDevice{};
    try {
      EXPECT_EQ(Print(C.Source), C.Pages) << Utf16ToUtf8(C.Source);
    } catch (const std::exception& E) {
      ADD_FAILURE() << Utf16ToUtf8(C.Source) << ": " << E.what();
    }
  }
}

TEST_F(CompilerJobTest, BandsFontsAndDirectives) {
  Compile(u".font Big = Arial, 14, b, u\n.font Small = Courier\n.setfont Big\n.ML 5, MT 3\nx\n"
          u".prologue\np\n.footer\nf\n");
  TCvpJob* Job = Program.ActiveJob();
  ASSERT_NE(Job, nullptr);
  EXPECT_TRUE(Units[0].IsJob);
  // Code addresses start at 1, so the job begins at the first instruction of the program.
  EXPECT_EQ(Job->Address(), 1);
  ASSERT_NE(Job->GetFirstBand(takPrologue), nullptr);
  ASSERT_NE(Job->GetFirstBand(takPageFooter), nullptr);
  EXPECT_EQ(Job->GetFirstBand(takPageHeader), nullptr);
  Interpreter.PrintJob(u"Report", &Program);
  // Two fonts are declared but just one is selected, and the device hears of that one alone. Its
  // face keeps the blank behind the "=" sign, hence "[ Arial]".
  ASSERT_EQ(Device.Fonts.size(), 1u);
  EXPECT_EQ(Device.Fonts[0], "[ Arial] 14 b u");
}

TEST_F(CompilerJobTest, CompileErrors) {
  const struct {
    std::u16string Source;
    // Holds the number of an engine error or, for an ERtlException, its message text; the two
    // handlers below compare accordingly.
    std::string Message;
  } Cases[] = {
      {u"$(1 RJust 2.5)", "WrongType"},
      {u".prologue\n.font A = B\n", "Font muss vor dem Prolog kommen."},
      {u".header\nh\n.prologue\n", "56"},
      {u"$nothing", "56"},
  };
  for (const auto& C : Cases) {
    Program.Clear();
    try {
      Compile(C.Source);
      ADD_FAILURE() << Utf16ToUtf8(C.Source);
    } catch (const ECvxEngine& E) {
      EXPECT_EQ(std::to_string(E.Code()), C.Message) << Utf16ToUtf8(C.Source);
    } catch (const ERtlException& E) {
      EXPECT_EQ(Utf16ToUtf8(E.Message()), C.Message) << Utf16ToUtf8(C.Source);
    }
  }
}

}  // namespace
