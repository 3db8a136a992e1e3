// The banded printout of report jobs: a device-independent layout engine that
// lays text and line-break components out into lines inside margins, wraps
// texts at break characters, keeps room for the page footer and reports full
// pages, and the band cycle that prints a job. It reaches the device only
// through the host's five callbacks. Owned by its interpreter; one thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/foundation/kqUtils.h"
#include "engine/language/CvpBase.h"
#include "engine/language/CvpProgram.h"

// The host's device, in units of its own choosing. Start is 1-based.
using TCvpPrintStringProc = std::function<void(int32_t X, int32_t Y, const std::u16string& Str)>;
using TCvpMeasureStringProc =
    std::function<void(const std::u16string& Str, int32_t Start, int32_t Count, int32_t& W, int32_t& H)>;
using TCvpNewPageProc = std::function<void()>;
using TCvpGetSheetSizeProc = std::function<void(int32_t& SheetWidth, int32_t& SheetHeight)>;
using TCvpSetFont =
    std::function<void(const std::u16string& FaceName, int16_t Size, bool Bold, bool Italic, bool Underline)>;

enum TCvpJustification : uint8_t { tjuDefault, tjuLeft, tjuCenter, tjuRight, tjuTab };
enum TCvpOutputComponentState : uint8_t { ocsNew, ocsStarted, ocsFinished };

// A font as a job defines it: the job's name for it and what the device gets.
class TCvpFont {
 public:
  TCvpFont(std::u16string Name, std::u16string FaceName, int16_t Size, bool Bold, bool Italic, bool Underline)
      : FName(std::move(Name)),
        FFaceName(std::move(FaceName)),
        FSize(Size),
        FBold(Bold),
        FItalic(Italic),
        FUnderline(Underline) {}

  const std::u16string& Name() const { return FName; }
  const std::u16string& FaceName() const { return FFaceName; }
  int16_t Size() const { return FSize; }
  bool Bold() const { return FBold; }
  bool Italic() const { return FItalic; }
  bool Underline() const { return FUnderline; }

 private:
  std::u16string FName;
  std::u16string FFaceName;
  int16_t FSize;
  bool FBold;
  bool FItalic;
  bool FUnderline;
};

class TCvpPrintout;

// A piece of a band's output. A component stays in its printout until the
// line it ends on is complete, and is laid out again on every layout pass
// until then.
class TCvpPrintComponent {
 public:
  explicit TCvpPrintComponent(TCvpPrintout* Owner) : FOwner(Owner) {}
  virtual ~TCvpPrintComponent() = default;
  TCvpPrintComponent(const TCvpPrintComponent&) = delete;
  TCvpPrintComponent& operator=(const TCvpPrintComponent&) = delete;

  // Lays the component out from the printout's current position; answers
  // whether something was printed.
  virtual bool Print() = 0;
  TCvpOutputComponentState State() const { return FState; }

 protected:
  TCvpPrintout* FOwner;
  int32_t FLeft = 0;
  int32_t FTop = 0;
  TCvpOutputComponentState FState = ocsNew;
};

class TCvpTextComponent : public TCvpPrintComponent {
 public:
  // Width 0: up to the right margin; Height 0: up to the footer.
  TCvpTextComponent(TCvpPrintout* Owner, std::u16string Str, TCvpJustification Justification, int32_t Width,
                    int32_t Height, int32_t Indent);

  // Prints the lines that fit below the component's top, from the next
  // character on; a text that does not fit is continued by the next pass.
  bool Print() override;

 private:
  // One wrapped line from FPos: Count characters to print, Next the position
  // behind the line (its consumed blanks included), and its size.
  struct TLine {
    int32_t Count = 0;
    int32_t Next = 0;
    int32_t Width = 0;
    int32_t Height = 0;
  };
  TLine WrapLine(int32_t AvailableWidth) const;
  void PrintLine(const TLine& Line, int32_t AvailableWidth, int32_t Y) const;
  void UpdateState();

  std::u16string FText;
  TCvpJustification FJustification;
  int32_t FWidth;
  int32_t FHeight;
  int32_t FIndent;
  int32_t FPos = 1;
};

class TCvpLineBreakComponent : public TCvpPrintComponent {
 public:
  using TCvpPrintComponent::TCvpPrintComponent;
  bool Print() override;
};

// What the band cycle needs of the interpreter that runs the job's code.
class TCvpBandRunner {
 public:
  virtual ~TCvpBandRunner() = default;
  // The machine's reset before the job's code runs.
  virtual void ResetMachine() = 0;
  // Runs the code at Address as a band call (the machine's CallJobBand, then
  // the run loop) until it returns; Band is nil for the job's own code.
  virtual void RunBand(const TCvpBand* Band, int32_t Address) = 0;
};

class TCvpPrintout {
 public:
  // Create: no fonts, no components, no band pending.
  TCvpPrintout() = default;
  TCvpPrintout(const TCvpPrintout&) = delete;
  TCvpPrintout& operator=(const TCvpPrintout&) = delete;

  // Stores the five callbacks. A callback left unset does nothing (and
  // measures or reports a size of 0).
  void SetPrintingCallbacks(TCvpPrintStringProc PrintStringProc, TCvpMeasureStringProc MeasureStringProc,
                            TCvpNewPageProc NewPageProc, TCvpGetSheetSizeProc GetSheetSizeProc,
                            TCvpSetFont SetFontProc);

  // Replaces a font of the same name (CompareIdentifiers).
  void AddFont(std::unique_ptr<TCvpFont> Font);
  // Nil when no font has that name.
  TCvpFont* FindFont(std::u16string_view Name) const;
  // Selects the font on the device; an unknown name raises engine error 50.
  void SetFont(const std::u16string& Name);

  // tjuDefault is laid out as tjuLeft.
  void AddTextComponent(const std::u16string& Str, TCvpJustification Justification, int32_t Indent, int32_t Height,
                        int32_t Width);
  void AddLineBreakComponent();

  // A new left (top) margin also moves x (y) to it at the start of a line
  // (column) or when the position lies left of (above) it.
  void SetLeftMargin(int32_t Value);
  void SetTopMargin(int32_t Value);
  void SetRightMargin(int32_t Value) { FRightMargin = Value; }
  void SetBottomMargin(int32_t Value) { FBottomMargin = Value; }

  // Zero margins, no pending components, page 1 begun.
  void StartDocument();
  void EndDocument() {}
  // Ends the page on the device and begins the next one.
  void NewPage();
  // The components added from now on form a band, laid out by EndBand after
  // those of a band still pending.
  void StartBand();
  // Lays the pending components out; false when the page is full before all
  // of them are printed (the rest waits for the next page).
  bool EndBand();
  // Between these two nothing is printed; position, page and line numbers
  // come back afterwards.
  void StartMeasuring();
  void EndMeasuring();
  // The footer prints at the bottom, into the room kept for it.
  void StartFooter();
  void EndFooter() { FFooterHeight = FSaveFooterHeight; }
  // The height used on the current page so far.
  int32_t GetCurrentPageHeight() const { return FCurrentY - FTopMargin; }

  // Prints the job JobName of Program: its own code first, then the prologue
  // and, at every full page and at the end, the page footer, and after every
  // new page the page header. A missing unit raises ERtlException "Job not
  // found", a module "Not a job"; a band that cannot start even on a fresh
  // page raises ERtlException "Text does not fit on a page". The printout is
  // the thread's current printout meanwhile.
  void PrintJob(const std::u16string& JobName, TCvpProgram& Program, TCvpBandRunner& Runner);

  int32_t CurrentPageNo() const { return FCurrentPageNo; }
  int32_t CurrentLineNo() const { return FCurrentLineNo; }
  int32_t FooterHeight() const { return FFooterHeight; }
  void SetFooterHeight(int32_t Value) { FFooterHeight = Value; }
  int32_t ComponentCount() const { return FComponents.Count(); }

 private:
  friend class TCvpTextComponent;
  friend class TCvpLineBreakComponent;

  int32_t PrintableWidth() const { return FSheetWidth - FLeftMargin - FRightMargin; }
  int32_t PrintableHeight() const { return FSheetHeight - FTopMargin - FBottomMargin; }
  int32_t RightEdge() const { return FLeftMargin + PrintableWidth(); }
  void BeginPage();
  void NewLine();
  bool LayoutPass();
  // The callbacks; one that is not set does nothing (and measures 0).
  void OnPrintString(int32_t X, int32_t Y, const std::u16string& Str);
  void OnMeasureString(const std::u16string& Str, int32_t Start, int32_t Count, int32_t& W, int32_t& H) const;
  void OnNewPage();
  void OnGetSheetSize();
  void OnSetFont(const TCvpFont& Font);
  // The band cycle's steps for one band of the job.
  void RunBand(TCvpBandRunner& Runner, const TCvpBand* Band);
  void PrintPageFooter(TCvpBandRunner& Runner, const TCvpBand* Footer);

  TCvpPrintStringProc FOnPrintString;
  TCvpMeasureStringProc FOnMeasureString;
  TCvpNewPageProc FOnNewPage;
  TCvpSetFont FOnSetFont;
  TkqObjectList<TCvpFont> FFonts{true};
  TkqObjectList<TCvpPrintComponent> FComponents{true};
  int32_t FFirstActiveComponent = -1;
  int32_t FLeftMargin = 0;
  int32_t FTopMargin = 0;
  int32_t FRightMargin = 0;
  int32_t FBottomMargin = 0;
  int32_t FFooterHeight = 0;
  int32_t FCurrentPageNo = 0;
  int32_t FCurrentLineNo = 0;
  int32_t FCurrentX = 0;
  int32_t FCurrentY = 0;
  int32_t FNewY = 0;
  int32_t FSheetWidth = 0;
  int32_t FSheetHeight = 0;
  int32_t FSaveCurrentPageNo = 0;
  int32_t FSaveCurrentLineNo = 0;
  int32_t FSaveCurrentX = 0;
  int32_t FSaveCurrentY = 0;
  int32_t FSaveNewY = 0;
  int32_t FSaveFooterHeight = 0;
  TCvpPrintStringProc FSaveOnPrintString;
  TCvpGetSheetSizeProc FOnGetSheetSize;
  // Text lines laid out so far: a page on which it does not grow is no
  // progress.
  int64_t FLinesLaidOut = 0;
};

// The printout of the job that prints on this thread; nil between jobs.
TCvpPrintout* CurrentPrintout();
