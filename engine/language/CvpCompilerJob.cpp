// The compiler's report jobs: the initial block and the bands of a ".job"
// unit, read by the scanner's format mode, into code that adds text and
// line-break components to the printout and calls its directives.
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/language/CvpCompiler.h"
#include "engine/language/CvpLibrary.h"
#include "engine/language/CvpPrintout.h"
#include "platform/rtl/Format.h"

namespace {

// Compiles a job as a row of separately addressed blocks, the initial one first and then one per
// band, each ended by its own pcReturn. CompileJob records a block's address and CompileJobBlock
// hands each format token to the method for that construct. The scanner changes between two modes:
// ReadNextFormat for the layout text and ReadNextToken inside a directive, item or font line. Each
// construct has to finish with ReadNextFormat, so that the block loop finds a format token again.
// Printed values are pushed as value and width, followed by pcText with the justification.
const CvxData::TCvxDataType* StringType() { return CvxData::TCvxDataType::GetCorvoPLDataType(ctWideString); }

// The end of the source counts as a line end, so the last line needs no break behind it.
bool EndsLine(TCvpTokenType Type) { return Type == tptNewLine || Type == tptNone; }

}  // namespace

// Size() + 1 is the address of the next instruction, so an address must be taken before its block
// is compiled.
void TCvpCompiler::CompileJob() {
  TCvpJob* Job = FProgram->ActiveJob();
  Job->SetAddress(FProgram->Size() + 1);
  FScanner->ReadNextFormat();
  CompileJobBlock();
  const struct {
    TCvpTokenType Keyword;
    TCvpBandKind Kind;
  } Bands[] = {{tptPrologue, takPrologue},
               {tptHeader, takPageHeader},
               {tptData, takData},
               {tptFooter, takPageFooter},
               {tptEpilogue, takEpilogue}};
  // One pass over the table fixes the order: a band may be missing but not repeated or moved. If a
  // footer stands before the data band, the pass is already beyond tptData when that keyword
  // appears, and the check below rejects it.
  for (const auto& Band : Bands) {
    if (FScanner->CurrentTokenType() != Band.Keyword) continue;
    FScanner->ReadToNewLine();
    auto NewBand = std::make_unique<TCvpBand>(Band.Kind);
    NewBand->SetAddress(FProgram->Size() + 1);
    Job->AddBand(std::move(NewBand));
    FScanner->ReadNextFormat();
    CompileJobBlock();
  }
  if (FScanner->CurrentTokenType() != tptNone)
    FScanner->UnexpectedToken(FScanner->CurrentTokenString(), tptPrologue);
}

void TCvpCompiler::CompileJobBlock() {
  for (;;) {
    switch (FScanner->CurrentTokenType()) {
      // The keyword is left unread for CompileJob, which compares it with its table. An empty
      // block still gets its pcReturn.
      case tptNone: case tptPrologue: case tptHeader: case tptData: case tptFooter: case tptEpilogue:
        FProgram->AppendPCode(pcReturn);
        return;
      case tptDottedIdentifier:
        CompileDirectives();
        break;
      case tptOutputFormat:
        CompileOutputItem();
        break;
      case tptNewLine:
        FProgram->AppendPCode(pcLineBreak);
        FScanner->ReadNextFormat();
        break;
      case tptText:
        // Fixed text takes the same form as an item without alignment: the value, width 0 and
        // pcText with 0.
        FProgram->AppendStringLiteral(StringType(), FScanner->CurrentTokenString(), true);
        AppendIntegerLiteral(0);
        AppendOp(pcText, {0});
        FScanner->ReadNextFormat();
        break;
      case tptFont:
        CompileFontDefinition();
        break;
      case tptSetFont:
        FScanner->ReadNextToken(true);
        FScanner->CheckTokenType(tptIdentifier);
        FProgram->AppendPCode(pcSetFont);
        // The font's name goes into the code as an operand of pcSetFont, not onto the stack, and
        // must be taken before the scanner moves on.
        FProgram->AppendString(FScanner->CurrentTokenString());
        FScanner->ReadToNewLine();
        FScanner->ReadNextFormat();
        break;
      default:
        FScanner->UnexpectedToken(FScanner->CurrentTokenString(), tptOutputFormat);
    }
  }
}

// name number {"," name number} up to the line break.
void TCvpCompiler::CompileDirectives() {
  for (;;) {
    const std::u16string Name = FScanner->CurrentTokenString();
    FScanner->ReadNextToken(true);
    AppendIntegerLiteral(FScanner->GetCurrentInteger());
    const int32_t Number =
        FEnvironment ? FEnvironment->FindDotProcedure(Name) : Library().FindDotProcedure(Name, {tlnEnglish});
    AppendOp(pcCallDot, {static_cast<uint16_t>(Number)});
    FScanner->ReadNextToken(true);
    if (FScanner->CurrentTokenType() != tptComma) break;
    FScanner->ReadNextToken(true);
    FScanner->CheckTokenType(tptIdentifier);
  }
  if (!EndsLine(FScanner->CurrentTokenType())) FScanner->UnexpectedToken(FScanner->CurrentTokenString(), tptNone);
  FScanner->ReadNextFormat();
}

// Without parentheses the item is a single variable or procedure and no operators are read. In
// parentheses several expressions may follow each other without a separator, each with its own
// alignment and pcText, and "()" prints nothing.
void TCvpCompiler::CompileOutputItem() {
  FScanner->ReadNextToken(false);
  if (FScanner->CurrentTokenType() != tptLeftParenthesis) {
    if (FScanner->CurrentTokenType() != tptIdentifier || !(CompileVariableOperand() || CompileProcedureOperand()))
      throw FScanner->CreateUnexpectedTokenException(u"Identifier");
    AppendIntegerLiteral(0);
    AppendOp(pcText, {0});
    // Compiling the operand has read one token too far in token mode. Stepping back returns that
    // part of the line to the format mode, which has to read it as layout.
    FScanner->StepBack();
    FScanner->ReadNextFormat();
    return;
  }
  FScanner->ReadNextToken(false);
  while (FScanner->CurrentTokenType() != tptRightParenthesis) {
    CompileExpression();
    CompileAlignment();
  }
  FScanner->ReadNextFormat();
}

// [":" | "RJust" | "LJust" | "CJust" width] behind an item's expression.
void TCvpCompiler::CompileAlignment() {
  TCvpJustification Justification;
  switch (FScanner->CurrentTokenType()) {
    case tptColon: Justification = tjuDefault; break;
    case tptRForm: Justification = tjuRight; break;
    case tptLForm: Justification = tjuLeft; break;
    case tptCForm: Justification = tjuCenter; break;
    default:
      AppendIntegerLiteral(0);
      AppendOp(pcText, {0});
      return;
  }
  FScanner->ReadNextToken(false);
  FScanner->CheckTokenType(tptNumericLiteral);
  TCvxDataValue Width;
  const CvxData::TCvxDataType* Type = nullptr;
  LiteralToValue(FScanner->CurrentTokenString(), Width, Type);
  const bool IsInteger = IsIntegerType(Type);
  const int64_t Value = IsInteger ? Type->GetInteger(Width) : 0;
  Type->DoneValue(Width);
  // Thrown only after DoneValue, so the literal's value is released in the failing case as well.
  if (!IsInteger) throw ERtlException(u"WrongType");
  AppendIntegerLiteral(Value);
  AppendOp(pcText, {static_cast<uint16_t>(Justification)});
  FScanner->ReadNextToken(false);
}

// "font" name "=" face ["," size {"," attribute}] up to the line break.
void TCvpCompiler::CompileFontDefinition() {
  // Fonts belong to the initial block, so a definition inside a band is refused.
  if (FProgram->ActiveArea()) throw ERtlException(u"Font muss vor dem Prolog kommen.");
  FScanner->ReadNextToken(true);
  FScanner->CheckTokenType(tptIdentifier);
  const std::u16string Name = FScanner->CurrentTokenString();
  FScanner->ReadNextToken(true);
  FScanner->CheckTokenType(tptEqual);
  FScanner->ReadToChar(u',');
  const std::u16string Face = FScanner->CurrentTokenString();
  // Holds when the line ends after the face.
  int64_t Size = 10;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  FScanner->ReadNextToken(true);
  if (FScanner->CurrentTokenType() == tptComma) {
    FScanner->ReadNextToken(true);
    Size = FScanner->GetCurrentInteger();
    FScanner->ReadNextToken(true);
    while (FScanner->CurrentTokenType() == tptComma) {
      FScanner->ReadNextToken(true);
      FScanner->CheckTokenType(tptIdentifier);
      const std::u16string& A = FScanner->CurrentTokenString();
      const auto Is = [&A](const char16_t* Text) { return CompareIdentifiers(A, Text) == 0; };
      // The tests are independent and have no else branch: each attribute sets its own flag, and
      // an unknown word is passed over without an error.
      if (Is(u"u") || Is(u"underline")) Underline = true;
      if (Is(u"k") || Is(u"i") || Is(u"italic")) Italic = true;
      if (Is(u"f") || Is(u"b") || Is(u"bold")) Bold = true;
      FScanner->ReadNextToken(true);
    }
  }
  if (!EndsLine(FScanner->CurrentTokenType())) FScanner->UnexpectedToken(FScanner->CurrentTokenString(), tptNone);
  // pcDefineFont has no operand words and relies on six pushed values in this order. A font F with
  // face Sans, size 12 and attribute b pushes F, Sans, 12, 1, 0, 0.
  FProgram->AppendStringLiteral(StringType(), Name, true);
  FProgram->AppendStringLiteral(StringType(), Face, true);
  AppendIntegerLiteral(Size);
  AppendIntegerLiteral(Bold ? 1 : 0);
  AppendIntegerLiteral(Italic ? 1 : 0);
  AppendIntegerLiteral(Underline ? 1 : 0);
  FProgram->AppendPCode(pcDefineFont);
  FScanner->ReadNextFormat();
}
