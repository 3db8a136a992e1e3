/*
 * Runs the language's built-in procedures against the value stack: the caller pushes the
 * arguments, the procedure object switches on its numeric id, computes, writes the result slot and
 * pops what it consumed. The system, string, IO and file procedures reach the stack through
 * TFrame, which counts positions back from the top, so popping has to come last. Most arithmetic
 * goes to the Calc kernels, file work to TCvpFileObject, margins and page numbers to the current
 * printout. The margin directives and the array Clear address the top of the stack directly. An
 * exception leaves before the final pop, with the arguments still on the stack.
 */
#include "CvpSystem.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDateTime.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/language/CvpContext.h"
#include "engine/language/CvpDatabase.h"
#include "engine/language/CvpFile.h"
#include "engine/language/CvpPrintout.h"
#include "engine/language/CvxKernels.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Unicode.h"

using CvxData::TCvxDataType;

namespace {

using TType = const TCvxDataType*;

// The stack frame of one call: N arguments on top (the first deepest), with
// the result slot Below entries under the first argument.
class TFrame {
 public:
  // Below is 1 for a static call and 2 when an object lies between slot and arguments. With two
  // arguments and Below 1, Arg(0) is at -2, Arg(1) at -1 and the slot at -3; with one argument and
  // Below 2, the object is at -2 and the slot again at -3.
  TFrame(TCvpValueStack& Stack, const TCvpProcedure* Procedure, int32_t Below)
      : FStack(Stack), FProcedure(Procedure), FCount(Procedure->ParameterCount()), FBelow(Below) {}

  TCvxDataValue& Arg(int32_t I) { return *FStack.GetStackDataValue(I - FCount); }
  TType ArgType(int32_t I) const { return FStack.GetStackDataType(I - FCount); }
  bool ArgIsNull(int32_t I) { return ArgType(I)->IsNull(Arg(I)); }
  // Null reads as an empty string here and as 0 in Int, so a procedure that must tell null from
  // these values tests ArgIsNull first.
  std::u16string Str(int32_t I) { return ArgIsNull(I) ? std::u16string() : ArgType(I)->GetWideString(Arg(I)); }
  int64_t Int(int32_t I) { return ArgIsNull(I) ? 0 : ArgType(I)->GetInteger(Arg(I)); }
  // The slot's cell, typed with the procedure's result type.
  TCvxDataValue& Result() { return *FStack.ReplaceEmptyStackItem(-(FCount + FBelow), FProcedure->ResultType()); }
  TType ResultType() const { return FProcedure->ResultType(); }
  // The setters type the result slot through Result(), so an execution path uses one of them once.
  // A procedure registered without a result type has none to dereference and must not call them.
  void SetNullResult() { ResultType()->SetNull(Result()); }
  void SetString(const std::u16string& S) { ResultType()->SetWideString(Result(), S); }
  void SetInteger(int64_t V) { ResultType()->SetInteger(Result(), V); }
  void SetObject(TCvpObject* Object) { ResultType()->SetObject(Result(), Object); }
  // Removes the arguments and Extra entries beneath them.
  void Done(int32_t Extra = 0) { FStack.Pop(FCount + Extra); }

 private:
  TCvpValueStack& FStack;
  const TCvpProcedure* FProcedure;
  int32_t FCount;
  int32_t FBelow;
};

using TUnaryKernel = void (*)(TCvxDataValue&, const TCvxDataValue&, TType, TType);

// A null argument is passed on as it is; there is no null test before the kernel.
void Unary(TFrame& F, TUnaryKernel Kernel) { Kernel(F.Result(), F.Arg(0), F.ResultType(), F.ArgType(0)); }

TCvpPrintout& Printout() {
  TCvpPrintout* Current = CurrentPrintout();
  if (!Current) throw ERtlException(u"No job is printing");
  return *Current;
}

std::u16string Decimal(int64_t Value) { return Utf8ToUtf16(std::to_string(Value)); }

// The run-time library's default float text: 15 significant digits, no
// exponent sign for positive exponents.
std::u16string FloatText(double Value) {
  char Buffer[40];
  // 1e15 prints as "1E+15" and becomes "1E15"; 1e14 still prints as "100000000000000", and a
  // negative exponent such as "1E-05" keeps its sign.
  std::snprintf(Buffer, sizeof Buffer, "%.15G", Value);
  std::string Text = Buffer;
  const size_t Plus = Text.find("E+");
  if (Plus != std::string::npos) Text.erase(Plus + 1, 1);
  return Utf8ToUtf16(Text);
}

std::u16string HexText(int64_t Value, int64_t Digits) {
  constexpr int64_t kMaxDigits = 64;
  // The width is a minimum: 255 with 4 digits gives "00FF", with 1 digit "FF". Negative widths are
  // raised to 0 because printf would read them as left justification, and the limit of 64 keeps
  // the text within the buffer. A negative value prints as its 16-digit two's complement.
  const int Width = static_cast<int>(Digits < 0 ? 0 : (Digits > kMaxDigits ? kMaxDigits : Digits));
  char Buffer[80];
  std::snprintf(Buffer, sizeof Buffer, "%0*llX", Width, static_cast<unsigned long long>(Value));
  return Utf8ToUtf16(Buffer);
}

// The integer value of a number: a float's part before the point.
double IntegerPart(TType Type, const TCvxDataValue& Value) {
  // Truncation goes towards zero, so -2.7 gives -2, where a floor would give -3.
  if (Type->ColumnType() == ctFloat) return std::trunc(Type->GetDouble(Value));
  return static_cast<double>(Type->GetInteger(Value));
}

void CalcSqrtChecked(TFrame& F) {
  if (F.ArgIsNull(0)) return F.SetNullResult();
  const double X = F.ArgType(0)->GetDouble(F.Arg(0));
  const double Root = std::sqrt(X);
  // A negative argument makes std::sqrt return NaN, which is caught here together with infinity
  // and raised as engine error 43; a null argument has already returned null.
  if (!std::isfinite(Root)) throw ECvxEngine(43, TkqFormatArgs{u"Sqrt"});
  F.ResultType()->SetDouble(F.Result(), Root);
}

}  // namespace

// ---------------------------------------------------------------------------
// System, String, IO

void TCvpSystemProcedure::ExecuteStatic(TCvpContext* Context, const TCvpClass*, TCvpValueStack& Arguments) const {
  // The id ranges select the group, tested from the highest down: 201 and above are strings, 101
  // to 200 IO, the rest system. A new procedure needs an id in the range of the switch that
  // implements it.
  if (Id() >= 201)
    ExecuteString(Arguments);
  else if (Id() >= 101)
    ExecuteIO(Context, Arguments);
  else
    ExecuteSystem(Arguments);
}

void TCvpSystemProcedure::ExecuteSystem(TCvpValueStack& Arguments) const {
  TFrame F(Arguments, this, 1);
  switch (Id()) {
    case 1: Unary(F, CalcAbs); break;
    case 2: Unary(F, CalcSin); break;
    case 3: Unary(F, CalcCos); break;
    case 4: Unary(F, CalcArcTan); break;
    case 5: Unary(F, CalcLog); break;
    case 6: CalcSqrtChecked(F); break;
    case 7: Unary(F, CalcInt); break;
    case 8: Unary(F, CalcFrac); break;
    case 9: Unary(F, CalcFloor); break;
    case 10: Unary(F, CalcCeiling); break;
    case 11: F.SetString(FormatPackedDate(TodayPackedDate())); break;
    // The ticks are divided by 10000 before the cast to the 32-bit value the formatter takes; id
    // 15 below stores the undivided ticks.
    case 12: F.SetString(FormatTimeMs(static_cast<int32_t>(NowTicks() / 10000), 2)); break;
    case 15: F.ResultType()->SetTime(F.Result(), NowTicks()); break;
    case 17: F.SetString(Decimal(Printout().CurrentPageNo())); break;
    case 18:
      // The fraction is dropped, not rounded: 3.9 gives "3". Null stays null instead of becoming
      // "0".
      if (F.ArgIsNull(0)) F.SetNullResult();
      else F.SetString(FloatText(IntegerPart(F.ArgType(0), F.Arg(0))));
      break;
    case 19: F.ResultType()->SetDate(F.Result(), TodayPackedDate()); break;
    case 20: F.SetString(Decimal(Printout().CurrentLineNo())); break;
    case 21: Unary(F, CalcExtractMonth); break;
    case 22: CalcRound(F.Result(), F.Arg(0), F.Arg(1), F.ResultType(), F.ArgType(0), F.ArgType(1)); break;
    case 23: CalcCombineDateTime(F.Result(), F.Arg(0), F.Arg(1), F.ResultType(), F.ArgType(0), F.ArgType(1)); break;
    // No default database object exists in this system: a nil reference.
    case 50: F.SetObject(nullptr); break;
    default: break;
  }
  // The pop comes after the switch because the argument positions are relative to the top. It
  // leaves the result slot as the topmost entry.
  F.Done();
}

void TCvpSystemProcedure::ExecuteString(TCvpValueStack& Arguments) const {
  TFrame F(Arguments, this, 1);
  bool AnyNull = false;
  // The test covers all arguments, but only the default branch uses it: ids 201, 202, 206 and 208
  // hand nulls to their kernels, while 203, 204, 205 and 207 answer null as soon as one argument
  // is null.
  for (int32_t I = 0; I < ParameterCount(); ++I) AnyNull = AnyNull || F.ArgIsNull(I);
  switch (Id()) {
    case 201: Unary(F, CalcLength); break;
    case 202: F.ResultType()->CalculateWith(duoStringUpper, F.Result(), F.Arg(0), F.ArgType(0)); break;
    case 206: F.ResultType()->CalculateWith(duoStringLower, F.Result(), F.Arg(0), F.ArgType(0)); break;
    case 208: CalcRightStr(F.Result(), F.Arg(0), F.Arg(1), F.ResultType(), F.ArgType(0), F.ArgType(1)); break;
    default:
      if (AnyNull) {
        F.SetNullResult();
      } else if (Id() == 203) {
        std::u16string S = F.Str(0);
        ReplaceSubStr(S, F.Str(1), F.Str(2));
        F.SetString(S);
      } else if (Id() == 204) {
        F.SetString(PadRightPattern(F.Str(0), F.Str(1), static_cast<int>(F.Int(2))));
      } else if (Id() == 205) {
        F.SetString(HexText(F.Int(0), F.Int(1)));
      } else if (Id() == 207) {
        std::u16string S = F.Str(0);
        TrimLeftChar(S, u' ');
        F.SetString(S);
      }
      break;
  }
  F.Done();
}

void TCvpSystemProcedure::ExecuteIO(TCvpContext* Context, TCvpValueStack& Arguments) const {
  TFrame F(Arguments, this, 1);
  // Each IO procedure is declared with the path as its first parameter, so it is read once for all
  // ids; a null path becomes an empty string.
  const std::u16string Path = F.Str(0);
  switch (Id()) {
    case 101:
    case 102: {
      // Checked before the file is opened or created, so that no file object comes into being
      // without a context to own it.
      CheckPrecondition(Context != nullptr, u"TCvpSystemProcedure: a file object needs a context");
      const auto* FileClass = static_cast<const TCvpClass*>(ResultType());
      // The language's FileType values start at 1 and the file object's kinds at 0: Oem=1 becomes
      // 0, Binary=4 becomes 3.
      const auto Kind = static_cast<uint8_t>(F.Int(1) - 1);
      auto Object = Id() == 101 ? TCvpFileObject::OpenFile(FileClass, Path, static_cast<int32_t>(F.Int(2)), Kind)
                                : TCvpFileObject::CreateFile(FileClass, Path, Kind);
      // The raw pointer is taken before the move empties Object; the context owns the file object,
      // and the result slot merely refers to it.
      TCvpObject* File = Object.get();
      Context->AddObject(std::move(Object));
      F.SetObject(File);
      break;
    }
    case 105: F.SetInteger(TCvpFileObject::FileExists(Path) ? 1 : 0); break;
    case 106: F.SetInteger(TCvpFileObject::DirectoryExists(Path) ? 1 : 0); break;
    case 107: TCvpFileObject::EraseFile(Path); break;
    case 108: TCvpFileObject::EraseDirectory(Path, F.Int(1) != 0); break;
    case 109: TCvpFileObject::CreateDirectory(Path); break;
    default: break;
  }
  F.Done();
}

// ---------------------------------------------------------------------------
// File

void TCvpFileProcedure::ExecuteNonStatic(TCvpContext*, TCvpValueStack& Arguments) const {
  TFrame F(Arguments, this, 2);
  // The object lies directly below the arguments: at -2 for WriteLine with its one argument, at -1
  // for ReadLine with none.
  const int32_t ObjectDelta = -(ParameterCount() + 1);
  auto* File = static_cast<TCvpFileObject*>(nullptr);
  // The untyped pointer must first be cast to TCvpObject, since dynamic_cast cannot start from
  // void*; an object of another class then yields nullptr and ends in error 126 before any file
  // operation.
  if (void* Object = Arguments.GetStackDataType(ObjectDelta)->GetObject(*Arguments.GetStackDataValue(ObjectDelta)))
    File = dynamic_cast<TCvpFileObject*>(static_cast<TCvpObject*>(Object));
  if (!File) throw ECvxEngine(126, TkqFormatArgs{});
  switch (Id()) {
    case 1: F.SetInteger(File->IsEndOfFile() ? 1 : 0); break;
    case 2: F.SetString(File->ReadLine()); break;
    case 3: F.SetString(std::u16string(1, File->ReadChar())); break;
    case 4: File->WriteString(F.Str(0)); break;
    case 5: File->WriteLine(F.Str(0)); break;
    case 6: File->Close(); break;
    default: break;
  }
  // The extra entry is the file object itself.
  F.Done(1);
}

// ---------------------------------------------------------------------------
// Dot procedures and arrays

TCvpDotProcedure::TCvpDotProcedure(int16_t Id, std::u16string Description, std::u16string Name)
    : TCvpBuiltInProcedure(Id, std::move(Name), nullptr, TCvpProcedureAttributes{}, std::move(Description)) {}

void TCvpDotProcedure::ExecuteStatic(TCvpContext*, const TCvpClass*, TCvpValueStack& Arguments) const {
  // Fetched first, so that without a printing job the call fails before it touches the argument.
  TCvpPrintout& Target = Printout();
  // Read directly at -1, without TFrame: the set-up gives these procedures no parameter list from
  // which a frame could count the argument.
  const auto Value = static_cast<int32_t>(Arguments.GetStackDataType(-1)->GetInteger(*Arguments.GetStackDataValue(-1)));
  switch (Id()) {
    case 1: Target.SetLeftMargin(Value); break;
    case 2: Target.SetTopMargin(Value); break;
    case 3: Target.SetRightMargin(Value); break;
    case 4: Target.SetBottomMargin(Value); break;
    default: break;
  }
  Arguments.Pop(1);
}

void TCvpClearProcedure::ExecuteNonStatic(TCvpContext*, TCvpValueStack& Arguments) const {
  void* Object = Arguments.GetStackDataType(-1)->GetObject(*Arguments.GetStackDataValue(-1));
  auto* Array = Object ? dynamic_cast<TCvpArrayObject*>(static_cast<TCvpObject*>(Object)) : nullptr;
  if (!Array) throw ECvxEngine(126, TkqFormatArgs{});
  TType ElementType = Array->MyArrayClass()->ElementType();
  TCvxDataValue Default;
  // The cell must be initialised before GetDefault writes to it, and DoneValue releases it after
  // the loop.
  TCvxDataType::InitValue(Default);
  ElementType->GetDefault(Default);
  // Leading indexes of 0 and the linear position as the last index reach
  // every element in storage order.
  const int32_t Dimension = Array->Dimension();
  // SetElement takes its indexes from the stack. In a two-dimensional array of 12 elements,
  // position 7 pushes 0 and 7, stores the default and pops both, so the array object is on top
  // again for the next round.
  for (int32_t Position = 0; Position < Array->ElementCount(); ++Position) {
    for (int32_t K = 1; K < Dimension; ++K) Arguments.PushInteger(0);
    if (Dimension > 0) Arguments.PushInteger(Position);
    Array->SetElement(Arguments, 0, Dimension, Default, ElementType);
    Arguments.Pop(Dimension);
  }
  ElementType->DoneValue(Default);
  Arguments.Pop(1);
}
