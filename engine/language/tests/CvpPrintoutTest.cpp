#include "CvpPrintout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "engine/foundation/CvxCommon.h"
#include "platform/rtl/Unicode.h"

namespace {

// A character-cell device: every character is one unit wide and as high as
// the selected font's size (1 until a font is set). Pages are grids of rows.
class TFakeDevice {
 public:
  TFakeDevice(int32_t Width, int32_t Height) : FWidth(Width), FHeight(Height) { FPages.emplace_back(); }

  void Install(TCvpPrintout& P) {
    P.SetPrintingCallbacks(
        [this](int32_t X, int32_t Y, const std::u16string& Str) { PrintString(X, Y, Str); },
        [this](const std::u16string& Str, int32_t Start, int32_t Count, int32_t& W, int32_t& H) {
          EXPECT_GE(Start, 1);
          EXPECT_LE(Start - 1 + Count, static_cast<int32_t>(Str.size()));
          W = Count;
          H = FLineHeight;
        },
        [this] { FPages.emplace_back(); },
        [this](int32_t& W, int32_t& H) {
          W = FWidth;
          H = FHeight;
        },
        [this](const std::u16string& Face, int16_t Size, bool Bold, bool Italic, bool Underline) {
          FLineHeight = Size;
          FFonts.push_back(Utf16ToUtf8(Face) + "," + std::to_string(Size) + (Bold ? ",b" : "") + (Italic ? ",i" : "") +
                           (Underline ? ",u" : ""));
        });
  }

  // Every page, its rows numbered, trailing blanks cut.
  std::string Render() const {
    std::ostringstream Out;
    for (size_t p = 0; p < FPages.size(); ++p) {
      Out << "=== page " << p + 1 << " ===\n";
      for (int32_t y = 0; y < FHeight; ++y) {
        std::string Row = FPages[p].count(y) ? Utf16ToUtf8(FPages[p].at(y)) : "";
        Row.erase(Row.find_last_not_of(' ') + 1);
        Out << (y < 10 ? "0" : "") << y << "|" << Row << "\n";
      }
    }
    return Out.str();
  }

  // The calls of the print callback, as "x,y:text".
  std::vector<std::string> Calls;
  std::vector<std::string> FFonts;
  int32_t FLineHeight = 1;

 private:
  void PrintString(int32_t X, int32_t Y, const std::u16string& Str) {
    Calls.push_back(std::to_string(X) + "," + std::to_string(Y) + ":" + Utf16ToUtf8(Str));
    EXPECT_GE(Y, 0);
    EXPECT_LT(Y, FHeight) << Utf16ToUtf8(Str);
    std::u16string& Row = FPages.back()[Y];
    if (Row.size() < static_cast<size_t>(X) + Str.size()) Row.resize(static_cast<size_t>(X) + Str.size(), u' ');
    Row.replace(static_cast<size_t>(X), Str.size(), Str);
  }

  int32_t FWidth;
  int32_t FHeight;
  std::vector<std::map<int32_t, std::u16string>> FPages;
};

// A printout with a device, and a document started.
struct TPrintoutFixture {
  explicit TPrintoutFixture(int32_t Width = 20, int32_t Height = 6) : Device(Width, Height) {
    Device.Install(P);
    P.StartDocument();
  }
  // One band of plain left-justified texts; "\n" is a line break.
  bool Band(const std::u16string& Text) {
    P.StartBand();
    std::u16string Piece;
    for (char16_t Ch : Text) {
      if (Ch != u'\n') {
        Piece += Ch;
        continue;
      }
      if (!Piece.empty()) P.AddTextComponent(Piece, tjuDefault, 0, 0, 0);
      Piece.clear();
      P.AddLineBreakComponent();
    }
    if (!Piece.empty()) P.AddTextComponent(Piece, tjuDefault, 0, 0, 0);
    return P.EndBand();
  }
  TFakeDevice Device;
  TCvpPrintout P;
};

std::string ReadGolden(const std::string& Name) {
  std::ifstream In(std::string(CVX_TEST_DATA) + "/printout/" + Name);
  EXPECT_TRUE(In) << Name;
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

}  // namespace

TEST(CvpPrintout, TextsWrapAtBreakCharacters) {
  struct TCase {
    const char16_t* Text;
    int32_t Width;
    std::vector<std::string> Calls;
  };
  const TCase Cases[] = {
      // The blank at the break is neither printed nor carried to the next line.
      {u"The quick brown fox", 10, {"0,0:The quick", "0,1:brown fox"}},
      {u"well-known words", 6, {"0,0:well-", "0,1:known", "0,2:words"}},
      // A word wider than the line is split where it stops fitting.
      {u"abcdefghij", 4, {"0,0:abcd", "0,1:efgh", "0,2:ij"}},
      {u"ab cdefghijk", 5, {"0,0:ab", "0,1:cdefg", "0,2:hijk"}},
      // Trailing blanks of a text that fits only without them.
      {u"abcde   ", 5, {"0,0:abcde"}},
      {u"fits exactly", 12, {"0,0:fits exactly"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(Utf16ToUtf8(C.Text));
    TPrintoutFixture F;
    F.P.StartBand();
    F.P.AddTextComponent(C.Text, tjuLeft, 0, 0, C.Width);
    EXPECT_TRUE(F.P.EndBand());
    EXPECT_EQ(F.Device.Calls, C.Calls);
  }
}

TEST(CvpPrintout, JustificationPlacesLinesAndAdvancesX) {
  struct TCase {
    const char* Name;
    TCvpJustification Justification;
    int32_t Width;
    std::vector<std::string> Calls;
  };
  const TCase Cases[] = {
      // Left without width: x moves by the text's own width.
      {"left", tjuLeft, 0, {"0,0:abc", "3,0:|"}},
      {"default", tjuDefault, 0, {"0,0:abc", "3,0:|"}},
      // With a width, or justified otherwise, x moves by the whole width.
      {"left in width", tjuLeft, 8, {"0,0:abc", "8,0:|"}},
      {"centre", tjuCenter, 8, {"2,0:abc", "8,0:|"}},
      {"centre, odd room", tjuCenter, 9, {"3,0:abc", "9,0:|"}},
      {"right", tjuRight, 8, {"5,0:abc", "8,0:|"}},
      // Without width the room reaches the right margin.
      {"right to the margin", tjuRight, 0, {"17,0:abc", "0,1:|"}},
      {"tab prints nothing", tjuTab, 4, {"4,0:|"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TPrintoutFixture F;
    F.P.StartBand();
    F.P.AddTextComponent(u"abc", C.Justification, 0, 0, C.Width);
    F.P.AddTextComponent(u"|", tjuLeft, 0, 0, 0);
    EXPECT_TRUE(F.P.EndBand());
    EXPECT_EQ(F.Device.Calls, C.Calls);
  }
}

TEST(CvpPrintout, WidthIsCutAtTheRightEdge) {
  TPrintoutFixture F;
  F.P.StartBand();
  F.P.AddTextComponent(u"0123456789012345", tjuLeft, 0, 0, 0);
  F.P.AddTextComponent(u"right", tjuRight, 0, 0, 10);  // only 4 columns are left
  F.P.AddLineBreakComponent();
  EXPECT_TRUE(F.P.EndBand());
  EXPECT_EQ(F.Device.Calls, (std::vector<std::string>{"0,0:0123456789012345", "16,0:righ", "19,1:t"}));
}

TEST(CvpPrintout, MarginsMoveThePosition) {
  TPrintoutFixture F;
  // At the start of a line the new left margin moves x with it.
  F.P.SetLeftMargin(3);
  F.Band(u"ab");
  // In the middle of a line x only moves when it lies left of the margin.
  F.P.SetLeftMargin(4);
  F.Band(u"cd");
  F.P.SetLeftMargin(10);
  F.Band(u"ef\n");
  F.P.SetTopMargin(2);  // y is below the old top margin and above the new one
  F.Band(u"gh\n");
  F.P.SetRightMargin(2);
  F.P.StartBand();
  F.P.AddTextComponent(u"end", tjuRight, 0, 0, 0);
  F.P.EndBand();
  EXPECT_EQ(F.Device.Calls,
            (std::vector<std::string>{"3,0:ab", "5,0:cd", "10,0:ef", "10,2:gh", "15,3:end"}));
}

TEST(CvpPrintout, FontsByName) {
  TPrintoutFixture F;
  F.P.AddFont(std::make_unique<TCvpFont>(u"Big", u" Arial", 14, true, false, true));
  F.P.AddFont(std::make_unique<TCvpFont>(u"Small", u"Courier", 8, false, true, false));
  F.P.AddFont(std::make_unique<TCvpFont>(u"BIG", u"Times", 2, false, false, false));  // replaces Big
  EXPECT_EQ(F.P.FindFont(u"big")->FaceName(), u"Times");
  EXPECT_EQ(F.P.FindFont(u"none"), nullptr);
  F.P.SetFont(u"small");
  F.P.SetFont(u"Big");
  EXPECT_EQ(F.Device.FFonts, (std::vector<std::string>{"Courier,8,i", "Times,2"}));
  try {
    F.P.SetFont(u"Huge");
    FAIL() << "no exception";
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 50);
    EXPECT_EQ(E.Message(), u"Unknown identifier \"Huge\"");
  }
}

TEST(CvpPrintout, FullPageLeavesTheRestForTheNextPage) {
  TPrintoutFixture F(20, 3);
  EXPECT_FALSE(F.Band(u"one\ntwo\nthree\nfour\nfive\n"));
  EXPECT_EQ(F.P.CurrentLineNo(), 4);
  F.P.NewPage();
  EXPECT_EQ(F.P.CurrentPageNo(), 2);
  EXPECT_EQ(F.P.CurrentLineNo(), 1);
  EXPECT_TRUE(F.P.EndBand());
  EXPECT_EQ(F.P.ComponentCount(), 0);
  EXPECT_EQ(F.Device.Render(), "=== page 1 ===\n00|one\n01|two\n02|three\n=== page 2 ===\n00|four\n01|five\n02|\n");
}

TEST(CvpPrintout, LongTextContinuesOnTheNextPage) {
  TPrintoutFixture F(6, 2);
  F.P.StartBand();
  F.P.AddTextComponent(u"aaa bbb ccc ddd", tjuLeft, 0, 0, 0);
  F.P.AddLineBreakComponent();
  F.P.AddTextComponent(u"after", tjuLeft, 0, 0, 0);
  EXPECT_FALSE(F.P.EndBand());
  F.P.NewPage();
  // The text goes on where it stopped; its line break still follows it.
  EXPECT_FALSE(F.P.EndBand());
  EXPECT_EQ(F.Device.Calls, (std::vector<std::string>{"0,0:aaa", "0,1:bbb", "0,0:ccc", "0,1:ddd"}));
  F.P.NewPage();
  EXPECT_TRUE(F.P.EndBand());
  EXPECT_EQ(F.Device.Calls.back(), "0,0:after");
}

TEST(CvpPrintout, EmptyTextFinishesAtOnce) {
  TPrintoutFixture F;
  F.P.StartBand();
  F.P.AddTextComponent(u"", tjuLeft, 0, 0, 0);
  F.P.AddTextComponent(u"x", tjuLeft, 0, 0, 0);
  EXPECT_TRUE(F.P.EndBand());
  EXPECT_EQ(F.Device.Calls, (std::vector<std::string>{"0,0:x"}));
  // A band without line break ends; the next band goes on in the same line.
  EXPECT_TRUE(F.Band(u"y\n"));
  EXPECT_EQ(F.Device.Calls.back(), "1,0:y");
  EXPECT_EQ(F.P.ComponentCount(), 0);
}

TEST(CvpPrintout, MeasuringPrintsNothingAndRestoresThePosition) {
  TPrintoutFixture F;
  F.Band(u"top\n");
  F.P.StartMeasuring();
  F.Band(u"a\nb\nc\n");
  EXPECT_EQ(F.P.GetCurrentPageHeight(), 4);
  F.P.EndMeasuring();
  EXPECT_EQ(F.P.GetCurrentPageHeight(), 1);
  EXPECT_EQ(F.P.CurrentLineNo(), 2);
  F.Band(u"next\n");
  EXPECT_EQ(F.Device.Calls, (std::vector<std::string>{"0,0:top", "0,1:next"}));
}

TEST(CvpPrintout, FooterGoesIntoTheRoomKeptForIt) {
  TPrintoutFixture F(20, 5);
  F.P.SetFooterHeight(2);
  EXPECT_FALSE(F.Band(u"1\n2\n3\n4\n"));
  F.P.StartBand();
  F.P.StartFooter();
  EXPECT_EQ(F.P.FooterHeight(), 0);
  F.Band(u"foot\n");
  F.P.EndFooter();
  EXPECT_EQ(F.P.FooterHeight(), 2);
  EXPECT_EQ(F.Device.Render(), "=== page 1 ===\n00|1\n01|2\n02|3\n03|foot\n04|\n");
}

namespace {

// One item of a band's code: a text (justification, width), a line break, a
// font selection or the current page number.
struct TItem {
  enum TKind { kText, kBreak, kFont, kPageNo } Kind;
  std::u16string Text;
  TCvpJustification Justification = tjuDefault;
  int32_t Width = 0;
};
TItem T(std::u16string Text, TCvpJustification J = tjuDefault, int32_t Width = 0) {
  return {TItem::kText, std::move(Text), J, Width};
}
TItem LB() { return {TItem::kBreak, u""}; }
TItem PageNo(TCvpJustification J = tjuDefault, int32_t Width = 0) { return {TItem::kPageNo, u"", J, Width}; }
TItem Font(std::u16string Name) { return {TItem::kFont, std::move(Name)}; }

// Lines of texts ended by line breaks.
std::vector<TItem> Lines(std::initializer_list<const char16_t*> Texts) {
  std::vector<TItem> Items;
  for (const char16_t* Text : Texts) {
    Items.push_back(T(Text));
    Items.push_back(LB());
  }
  return Items;
}

// Stands in for the interpreter: the code at each address adds the items of
// its band to the thread's current printout.
class TFakeRunner : public TCvpBandRunner {
 public:
  void ResetMachine() override { Log.push_back("reset"); }
  void RunBand(const TCvpBand* Band, int32_t Address) override {
    TCvpPrintout* P = CurrentPrintout();
    ASSERT_NE(P, nullptr);
    Log.push_back(std::to_string(Address) + (Band ? "" : " job"));
    for (const TItem& I : Code[Address]) {
      switch (I.Kind) {
        case TItem::kText:
          P->AddTextComponent(I.Text, I.Justification, 0, 0, I.Width);
          break;
        case TItem::kBreak:
          P->AddLineBreakComponent();
          break;
        case TItem::kFont:
          P->SetFont(I.Text);
          break;
        case TItem::kPageNo:
          P->AddTextComponent(Utf8ToUtf16(std::to_string(P->CurrentPageNo())), I.Justification, 0, 0, I.Width);
          break;
      }
    }
    if (Address == FailAt) throw std::runtime_error("device failed");
  }
  std::map<int32_t, std::vector<TItem>> Code;
  std::vector<std::string> Log;
  int32_t FailAt = -1;
};

// A program with a module and a job of the given bands; the job's own code
// is at address 1, band k at address 10 * (k + 1).
struct TJobFixture {
  TJobFixture(int32_t Width, int32_t Height) : Device(Width, Height) {
    Device.Install(Printout);
    Program.AddUnit(std::make_unique<TCvpModule>(u"Lib", u"lib.cvp"));
    auto Job = std::make_unique<TCvpJob>(u"Invoice", u"invoice.job");
    Job->SetAddress(1);
    FJob = Job.get();
    Program.AddUnit(std::move(Job));
  }
  void Add(TCvpBandKind Kind, std::vector<TItem> Items) {
    auto Band = std::make_unique<TCvpBand>(Kind);
    Band->SetAddress(10 * (Kind + 1));
    Runner.Code[Band->Address()] = std::move(Items);
    FJob->AddBand(std::move(Band));
  }
  void Print() { Printout.PrintJob(u"invoice", Program, Runner); }

  TFakeDevice Device;
  TCvpPrintout Printout;
  TCvpProgram Program;
  TFakeRunner Runner;
  TCvpJob* FJob;
};

}  // namespace

TEST(CvpPrintout, PrintJobLayouts) {
  struct TCase {
    const char* Golden;
    int32_t Width;
    int32_t Height;
    std::function<void(TJobFixture&)> Build;
  };
  const TCase Cases[] = {
      // Prologue only: no footer room is kept, the page fills to its end.
      {"prologue.txt", 16, 4,
       [](TJobFixture& J) { J.Add(takPrologue, Lines({u"Jokes", u"one", u"two", u"three", u"four", u"five"})); }},
      // Header and footer on every page; the footer keeps exactly its two lines.
      {"header_footer.txt", 16, 6,
       [](TJobFixture& J) {
         J.Add(takPrologue, Lines({u"a", u"b", u"c", u"d", u"e", u"f"}));
         J.Add(takPageHeader, Lines({u"--head--"}));
         J.Add(takPageFooter, {T(u"page "), PageNo(), LB(), T(u"end", tjuRight), LB()});
       }},
      // A long paragraph wraps and goes on after the page break and header.
      {"wrapping.txt", 12, 5,
       [](TJobFixture& J) {
         J.Add(takPrologue, {T(u"Long text that wraps over many lines and pages."), LB(), T(u"done"), LB()});
         J.Add(takPageHeader, {T(u"H"), PageNo(tjuRight, 11), LB()});
         J.Add(takPageFooter, {T(u"~~~~", tjuCenter), LB()});
       }},
      // The job's own code prints first; data and epilogue bands are not run.
      {"job_code.txt", 16, 4,
       [](TJobFixture& J) {
         J.Runner.Code[1] = Lines({u"initial"});
         J.Add(takPrologue, Lines({u"prologue"}));
         J.Add(takData, Lines({u"data"}));
         J.Add(takEpilogue, Lines({u"epilogue"}));
       }},
      // A footer whose last line has no line break still gets its room.
      {"open_footer.txt", 16, 4,
       [](TJobFixture& J) {
         J.Add(takPrologue, Lines({u"1", u"2", u"3", u"4"}));
         J.Add(takPageFooter, {T(u"p"), PageNo()});
       }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Golden);
    TJobFixture J(C.Width, C.Height);
    C.Build(J);
    J.Print();
    EXPECT_EQ(J.Device.Render(), ReadGolden(C.Golden));
    EXPECT_EQ(CurrentPrintout(), nullptr);
  }
}

TEST(CvpPrintout, PrintJobRunsTheBandCycle) {
  TJobFixture J(16, 4);
  J.Add(takPrologue, Lines({u"1", u"2", u"3", u"4"}));
  J.Add(takPageHeader, {});
  J.Add(takPageFooter, Lines({u"f"}));
  J.Print();
  // Reset, the job's code, the footer measured, the prologue, then per full
  // page the footer, the header; at the end the footer once more.
  EXPECT_EQ(J.Runner.Log, (std::vector<std::string>{"reset", "1 job", "60", "10", "60", "20", "60"}));
  EXPECT_EQ(J.Device.Render(), ReadGolden("cycle.txt"));
}

TEST(CvpPrintout, PrintJobFailures) {
  TJobFixture J(16, 4);
  const auto Plain = [&](const std::u16string& Name) -> std::u16string {
    try {
      J.Printout.PrintJob(Name, J.Program, J.Runner);
    } catch (const ERtlException& E) {
      return E.Message();
    }
    return u"(no exception)";
  };
  EXPECT_EQ(Plain(u"Missing"), u"Job not found");
  EXPECT_EQ(Plain(u"lib"), u"Not a job");
  EXPECT_TRUE(J.Runner.Log.empty());

  // An error of the band's code propagates; the printout is no longer current.
  J.Add(takPrologue, Lines({u"x"}));
  J.Runner.FailAt = 10;
  EXPECT_THROW(J.Print(), std::runtime_error);
  EXPECT_EQ(CurrentPrintout(), nullptr);

  // What the failed job left pending does not print in the next one.
  J.Runner.FailAt = -1;
  J.Print();
  EXPECT_EQ(J.Device.Calls, (std::vector<std::string>{"0,0:x"}));

  // A job that fails while its footer is measured leaves the device printing.
  J.Add(takPageFooter, Lines({u"f"}));
  J.Runner.FailAt = 60;
  EXPECT_THROW(J.Print(), std::runtime_error);
  J.Runner.FailAt = -1;
  J.Print();
  EXPECT_EQ(J.Device.Calls, (std::vector<std::string>{"0,0:x", "0,0:x", "0,3:f"}));
}

TEST(CvpPrintout, TextTallerThanAnyPageFails) {
  TJobFixture J(16, 4);
  J.Printout.AddFont(std::make_unique<TCvpFont>(u"Huge", u"Arial", 5, false, false, false));
  J.Add(takPrologue, {Font(u"Huge"), T(u"huge"), LB()});
  try {
    J.Print();
    FAIL() << "no exception";
  } catch (const ERtlException& E) {
    EXPECT_EQ(E.Message(), u"Text does not fit on a page");
  }
  EXPECT_EQ(J.Device.Render(), "=== page 1 ===\n00|\n01|\n02|\n03|\n=== page 2 ===\n00|\n01|\n02|\n03|\n");
  EXPECT_EQ(CurrentPrintout(), nullptr);
}
