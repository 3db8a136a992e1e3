/*
 * Turns the output of a job's bands into positioned strings and pages. Text and line breaks queue
 * up as components in one list and reach the device when EndBand lays them out at the shared
 * position, with FNewY as the top of the next line. What does not fit stays in the list, so the
 * loop in PrintJob can print the footer, begin a page and lay out the rest there. StartBand must
 * therefore come before a band's code and EndBand after it, and the footer is measured before the
 * prologue is laid out.
 */
#include "engine/language/CvpPrintout.h"

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxCommon.h"
#include "platform/rtl/Format.h"

namespace {

// Per thread: a job prints on its session's thread, and sessions of other
// threads may print at the same time.
thread_local TCvpPrintout* GCurrentPrintout = nullptr;

// A document of the thread's current printout: started with the guard, and
// ended and no longer current when the guard goes, also on failure.
class TDocumentScope {
 public:
  // The printout becomes current before StartDocument, so the sheet size callback run by BeginPage
  // already finds it through CurrentPrintout.
  explicit TDocumentScope(TCvpPrintout& Printout) : FPrintout(Printout), FPrevious(GCurrentPrintout) {
    GCurrentPrintout = &Printout;
    Printout.StartDocument();
  }
  ~TDocumentScope() {
    FPrintout.EndDocument();
    GCurrentPrintout = FPrevious;
  }
  TDocumentScope(const TDocumentScope&) = delete;
  TDocumentScope& operator=(const TDocumentScope&) = delete;

 private:
  TCvpPrintout& FPrintout;
  TCvpPrintout* FPrevious;
};

// Characters after which a line may end.
bool IsBreakChar(char16_t Ch) { return Ch == u' ' || Ch == u'-' || Ch == u'\t' || Ch == u'\n' || Ch == u'\r'; }
// Break characters that end a line without being printed.
bool IsBlankChar(char16_t Ch) { return Ch == u' ' || Ch == u'\t' || Ch == u'\n' || Ch == u'\r'; }

// Measuring from the guard's start to its end, also on failure, so that a
// failed job does not leave the device without its print callback.
class TMeasuringScope {
 public:
  explicit TMeasuringScope(TCvpPrintout& Printout) : FPrintout(Printout) { Printout.StartMeasuring(); }
  ~TMeasuringScope() { FPrintout.EndMeasuring(); }
  TMeasuringScope(const TMeasuringScope&) = delete;
  TMeasuringScope& operator=(const TMeasuringScope&) = delete;

 private:
  TCvpPrintout& FPrintout;
};

}  // namespace

TCvpPrintout* CurrentPrintout() { return GCurrentPrintout; }

// ---------------------------------------------------------------------------
// Components

TCvpTextComponent::TCvpTextComponent(TCvpPrintout* Owner, std::u16string Str, TCvpJustification Justification,
                                     int32_t Width, int32_t Height, int32_t Indent)
    : TCvpPrintComponent(Owner),
      FText(std::move(Str)),
      FJustification(Justification),
      FWidth(Width),
      FHeight(Height),
      FIndent(Indent) {}

// Starts with the whole rest of the text and shortens it until it fits. With characters one unit
// wide, "aaa bbb ccc" in a width of 8 is cut behind the second blank (Count 8, Next 9); dropping
// the blank leaves Count 7, and the next line starts at the third word. A hyphen is a break
// character but no blank, so it stays on its line.
TCvpTextComponent::TLine TCvpTextComponent::WrapLine(int32_t AvailableWidth) const {
  const int32_t Rest = static_cast<int32_t>(FText.size()) - FPos + 1;
  const auto At = [this](int32_t Position) { return FText[static_cast<size_t>(Position - 1)]; };
  TLine Line{Rest, FPos + Rest, 0, 0};
  FOwner->OnMeasureString(FText, FPos, Line.Count, Line.Width, Line.Height);
  while (Line.Width > AvailableWidth && Line.Count > 0) {
    // Trailing blanks go first; otherwise the line ends at an earlier break
    // character, so that every round makes the line shorter.
    if (!IsBlankChar(At(FPos + Line.Count - 1))) {
      // The body runs at least once, so a line that ends in a hyphen and is still too wide goes
      // back to an earlier break.
      do {
        --Line.Count;
      } while (Line.Count > 0 && !IsBreakChar(At(FPos + Line.Count - 1)));
      Line.Next = FPos + Line.Count;
    }
    while (Line.Count > 0 && IsBlankChar(At(FPos + Line.Count - 1))) --Line.Count;
    FOwner->OnMeasureString(FText, FPos, Line.Count, Line.Width, Line.Height);
  }
  if (Line.Count == 0 && Rest > 0) {
    // No break point fits: as many characters as fit, at least one.
    int32_t W = 0;
    int32_t H = 0;
    while (Line.Count < Rest) {
      FOwner->OnMeasureString(FText, FPos, Line.Count + 1, W, H);
      if (W > AvailableWidth) break;
      ++Line.Count;
    }
    // Print moves FPos to Next, so a line of no characters would keep its loop at the same
    // position forever.
    if (Line.Count == 0) Line.Count = 1;
    Line.Next = FPos + Line.Count;
    FOwner->OnMeasureString(FText, FPos, Line.Count, Line.Width, Line.Height);
  }
  return Line;
}

void TCvpTextComponent::PrintLine(const TLine& Line, int32_t AvailableWidth, int32_t Y) const {
  int32_t X;
  switch (FJustification) {
    case tjuLeft:
      X = FLeft;
      break;
    case tjuCenter:
      X = FLeft + (AvailableWidth - Line.Width) / 2;
      break;
    case tjuRight:
      X = FLeft + AvailableWidth - Line.Width;
      break;
    default:
      return;
  }
  FOwner->OnPrintString(X, Y, FText.substr(static_cast<size_t>(FPos - 1), static_cast<size_t>(Line.Count)));
}

// FPos is kept between calls, so a call after a page break goes on with the first line not yet
// printed, and a text already printed to its end is not printed again.
bool TCvpTextComponent::Print() {
  TCvpPrintout& P = *FOwner;
  if (P.FCurrentX >= P.RightEdge()) P.NewLine();
  if (FState == ocsNew) {
    FLeft = P.FCurrentX;
    FTop = P.FCurrentY;
  } else if (FState == ocsStarted) {
    P.FCurrentX = FLeft;
    FTop = P.FCurrentY;
  }
  const int32_t Right = P.RightEdge();
  // A fixed width counts only when it fits: at FLeft 50 with a right edge of 120, a width of 60 is
  // used as it is, while 100 is cut to 70.
  const int32_t AvailableWidth = FWidth != 0 && FLeft + FWidth <= Right ? FWidth : Right - FLeft;
  // Without a fixed height the text may reach down to the footer: a sheet height of 800, a bottom
  // margin of 50, a footer of 30 and a top of 100 leave 620.
  const int32_t AvailableHeight =
      FHeight != 0 ? FHeight : P.PrintableHeight() + P.FTopMargin - P.FFooterHeight - FTop;

  bool Printed = false;
  int32_t Y = FTop;
  TLine Last;
  while (FPos <= static_cast<int32_t>(FText.size())) {
    const TLine Line = WrapLine(AvailableWidth);
    if (FTop + AvailableHeight < Y + Line.Height) break;
    PrintLine(Line, AvailableWidth, Y);
    Y += Line.Height;
    // FNewY only grows here, so after components side by side it is the bottom of the tallest one.
    if (Y > P.FNewY) P.FNewY = Y;
    FPos = Line.Next;
    ++P.FLinesLaidOut;
    Printed = true;
    Last = Line;
  }
  if (FHeight > 0 && Y + Last.Height < FHeight) FHeight -= AvailableHeight;
  P.FCurrentX += FWidth != 0 || FJustification != tjuLeft ? AvailableWidth : Last.Width;
  UpdateState();
  return Printed;
}

// A text of which no line fitted keeps ocsNew, which stops LayoutPass. An empty text is finished
// at once, because its FPos never moves and it would hold up the band.
void TCvpTextComponent::UpdateState() {
  if (FText.empty()) {
    FState = ocsFinished;
  } else if (FPos > 1) {
    if (FHeight > 0)
      FState = ocsStarted;
    else if (FHeight < 0)
      FState = ocsFinished;
    else
      FState = FPos > static_cast<int32_t>(FText.size()) ? ocsFinished : ocsStarted;
  }
}

// NewLine raises FCurrentLineNo, by which LayoutPass learns that the finished components of the
// line can be deleted.
bool TCvpLineBreakComponent::Print() {
  FOwner->NewLine();
  FState = ocsFinished;
  return true;
}

// ---------------------------------------------------------------------------
// Printout

void TCvpPrintout::SetPrintingCallbacks(TCvpPrintStringProc PrintStringProc, TCvpMeasureStringProc MeasureStringProc,
                                        TCvpNewPageProc NewPageProc, TCvpGetSheetSizeProc GetSheetSizeProc,
                                        TCvpSetFont SetFontProc) {
  FOnPrintString = std::move(PrintStringProc);
  FOnMeasureString = std::move(MeasureStringProc);
  FOnNewPage = std::move(NewPageProc);
  FOnGetSheetSize = std::move(GetSheetSizeProc);
  FOnSetFont = std::move(SetFontProc);
}

void TCvpPrintout::OnPrintString(int32_t X, int32_t Y, const std::u16string& Str) {
  if (FOnPrintString) FOnPrintString(X, Y, Str);
}

// The sizes are zeroed first, so without a callback a text has width 0 and becomes a single line.
void TCvpPrintout::OnMeasureString(const std::u16string& Str, int32_t Start, int32_t Count, int32_t& W,
                                   int32_t& H) const {
  W = 0;
  H = 0;
  if (FOnMeasureString) FOnMeasureString(Str, Start, Count, W, H);
}

void TCvpPrintout::OnNewPage() {
  if (FOnNewPage) FOnNewPage();
}

void TCvpPrintout::OnGetSheetSize() {
  FSheetWidth = 0;
  FSheetHeight = 0;
  if (FOnGetSheetSize) FOnGetSheetSize(FSheetWidth, FSheetHeight);
}

void TCvpPrintout::OnSetFont(const TCvpFont& Font) {
  if (FOnSetFont) FOnSetFont(Font.FaceName(), Font.Size(), Font.Bold(), Font.Italic(), Font.Underline());
}

// The namesake goes before the new font is added, so a name occurs at most once and the search can
// stop at the first hit. A pointer FindFont gave for the replaced font is no longer valid.
void TCvpPrintout::AddFont(std::unique_ptr<TCvpFont> Font) {
  for (int32_t i = 0; i < FFonts.Count(); ++i)
    if (CompareIdentifiers(FFonts.GetItem(i)->Name(), Font->Name()) == 0) {
      FFonts.Delete(i);
      break;
    }
  FFonts.Add(std::move(Font));
}

TCvpFont* TCvpPrintout::FindFont(std::u16string_view Name) const {
  for (int32_t i = 0; i < FFonts.Count(); ++i)
    if (CompareIdentifiers(FFonts.GetItem(i)->Name(), Name) == 0) return FFonts.GetItem(i);
  return nullptr;
}

// The font goes straight to the device and is not recorded in the components, so queued text is
// measured and printed with the font selected when EndBand runs.
void TCvpPrintout::SetFont(const std::u16string& Name) {
  const TCvpFont* Font = FindFont(Name);
  if (!Font) throw ECvxEngine(50, Name);
  OnSetFont(*Font);
}

// The constructor takes Width, Height, Indent, the reverse of the order here; all are int32_t, so
// a swap would compile.
void TCvpPrintout::AddTextComponent(const std::u16string& Str, TCvpJustification Justification, int32_t Indent,
                                    int32_t Height, int32_t Width) {
  if (Justification == tjuDefault) Justification = tjuLeft;
  FComponents.Add(std::make_unique<TCvpTextComponent>(this, Str, Justification, Width, Height, Indent));
}

void TCvpPrintout::AddLineBreakComponent() { FComponents.Add(std::make_unique<TCvpLineBreakComponent>(this)); }

// The test needs the old margin, so FLeftMargin is set last. From margin 0, a new margin of 20
// moves x from 0 to 20 but leaves an x of 50 alone.
void TCvpPrintout::SetLeftMargin(int32_t Value) {
  if (FCurrentX == FLeftMargin || FCurrentX < Value) FCurrentX = Value;
  FLeftMargin = Value;
}

void TCvpPrintout::SetTopMargin(int32_t Value) {
  if (FCurrentY == FTopMargin || FCurrentY < Value) FCurrentY = Value;
  FTopMargin = Value;
}

void TCvpPrintout::BeginPage() {
  ++FCurrentPageNo;
  FCurrentLineNo = 1;
  OnGetSheetSize();
  FCurrentY = FTopMargin;
  FNewY = FTopMargin + 1;
  FCurrentX = FLeftMargin;
}

// Below a line at y 100 with texts 12 and 18 high, FNewY is 118: y becomes 118 and FNewY 119. That
// one unit makes even an empty line move down.
void TCvpPrintout::NewLine() {
  FCurrentY = FNewY;
  ++FNewY;
  FCurrentX = FLeftMargin;
  ++FCurrentLineNo;
}

void TCvpPrintout::StartDocument() {
  // What a failed job left behind must not print in this one.
  FComponents.Clear();
  FFirstActiveComponent = -1;
  FLeftMargin = 0;
  FTopMargin = 0;
  FRightMargin = 0;
  FBottomMargin = 0;
  FCurrentX = -1;
  FCurrentY = -1;
  FCurrentPageNo = 0;
  FCurrentLineNo = -1;
  // Must come last: it counts the page number from 0 to 1 and takes the position from the margins
  // just zeroed.
  BeginPage();
}

void TCvpPrintout::NewPage() {
  OnNewPage();
  BeginPage();
}

// With a band still pending at 0, the new band starts behind its components, so a footer can be
// laid out while the text above it waits.
void TCvpPrintout::StartBand() { FFirstActiveComponent = FFirstActiveComponent == -1 ? 0 : FComponents.Count(); }

bool TCvpPrintout::LayoutPass() {
  int32_t i = FFirstActiveComponent;
  int32_t LineNo = FCurrentLineNo;
  bool All = true;
  while (i < FComponents.Count()) {
    TCvpPrintComponent* Component = FComponents.GetItem(i);
    Component->Print();
    if (Component->State() != ocsFinished) All = false;
    // Nothing of this component fitted, so the ones behind it must not overtake it. A component
    // that is merely started does not stop the pass, so columns beside it still print.
    if (Component->State() == ocsNew) break;
    ++i;
    // All stays false after the first unfinished component, so nothing behind it is deleted before
    // it is done.
    if (FCurrentLineNo > LineNo && All) {
      // The lines these components occupy are complete.
      while (i > FFirstActiveComponent) FComponents.Delete(--i);
      LineNo = FCurrentLineNo;
    }
  }
  return All;
}

bool TCvpPrintout::EndBand() {
  if (FFirstActiveComponent < 0) return true;
  // One pass lays out every pending component it can; another pass after a
  // complete one would only lay the finished components out once more.
  const bool All = FFirstActiveComponent >= FComponents.Count() || LayoutPass();
  // A completed inner band gives way to the one pending at 0; a completed outer band leaves none
  // open. With 5 components waiting, a footer runs from 5, then the index returns to 0. Deeper
  // nesting has no place to return to.
  if (All) FFirstActiveComponent = FFirstActiveComponent > 0 ? 0 : -1;
  return All;
}

// Measuring still uses the real measure callback, so heights are true. There is one set of saved
// fields, so these calls must not nest.
void TCvpPrintout::StartMeasuring() {
  FSaveCurrentPageNo = FCurrentPageNo;
  FSaveCurrentLineNo = FCurrentLineNo;
  FSaveCurrentX = FCurrentX;
  FSaveCurrentY = FCurrentY;
  FSaveNewY = FNewY;
  FSaveOnPrintString = std::move(FOnPrintString);
  FOnPrintString = [](int32_t, int32_t, const std::u16string&) {};
}

void TCvpPrintout::EndMeasuring() {
  FCurrentPageNo = FSaveCurrentPageNo;
  FCurrentLineNo = FSaveCurrentLineNo;
  FCurrentX = FSaveCurrentX;
  FCurrentY = FSaveCurrentY;
  FNewY = FSaveNewY;
  FOnPrintString = std::move(FSaveOnPrintString);
}

// The position needs the footer height before it is zeroed; zeroing then lets the footer's text
// use the room that other text must leave free. EndFooter puts the height back.
void TCvpPrintout::StartFooter() {
  FCurrentY = PrintableHeight() + FTopMargin - FFooterHeight;
  FCurrentX = FLeftMargin;
  FSaveFooterHeight = FFooterHeight;
  FFooterHeight = 0;
}

// ---------------------------------------------------------------------------
// The band cycle

void TCvpPrintout::RunBand(TCvpBandRunner& Runner, const TCvpBand* Band) {
  StartBand();
  Runner.RunBand(Band, Band->Address());
}

void TCvpPrintout::PrintPageFooter(TCvpBandRunner& Runner, const TCvpBand* Footer) {
  if (!Footer) return;
  StartBand();
  StartFooter();
  Runner.RunBand(Footer, Footer->Address());
  FFooterHeight = 0;
  EndBand();
  EndFooter();
}

void TCvpPrintout::PrintJob(const std::u16string& JobName, TCvpProgram& Program, TCvpBandRunner& Runner) {
  const int32_t Index = Program.FindUnit(JobName);
  if (Index < 0) throw ERtlException(u"Job not found");
  const auto* Job = dynamic_cast<const TCvpJob*>(Program.GetUnit(Index));
  if (!Job) throw ERtlException(u"Not a job");
  const TCvpBand* Footer = Job->GetFirstBand(takPageFooter);
  const TCvpBand* Header = Job->GetFirstBand(takPageHeader);
  const TCvpBand* Prologue = Job->GetFirstBand(takPrologue);

  // The unit checks come before this guard, so a wrong name leaves the printout as it was.
  TDocumentScope Document(*this);
  Runner.ResetMachine();
  StartBand();
  Runner.RunBand(nullptr, Job->Address());
  EndBand();

  FFooterHeight = 0;
  if (Footer) {
    // The footer height must be taken inside this scope, since the guard's end restores the
    // position it is computed from.
    TMeasuringScope Measuring(*this);
    RunBand(Runner, Footer);
    EndBand();
    // A last footer line without line break needs its room as well.
    FFooterHeight = FCurrentX == FLeftMargin ? GetCurrentPageHeight() : FNewY - FTopMargin;
  }

  if (Prologue) RunBand(Runner, Prologue);
  bool FreshPage = false;
  for (;;) {
    // Sampled after the header was laid out, so header lines do not count as progress. Without the
    // check below, a line too high for a fresh page would bring new pages without end.
    const int64_t LinesBefore = FLinesLaidOut;
    if (EndBand()) break;
    if (FreshPage && FLinesLaidOut == LinesBefore) throw ERtlException(u"Text does not fit on a page");
    PrintPageFooter(Runner, Footer);
    NewPage();
    if (Header) {
      RunBand(Runner, Header);
      EndBand();
    }
    FreshPage = true;
  }
  // The loop ends before the footer of the page it stopped on, so the last page gets its footer
  // here, even for a job without a prologue.
  PrintPageFooter(Runner, Footer);
}
