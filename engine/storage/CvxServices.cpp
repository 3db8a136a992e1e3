/*
 * Keeps the session's last error, writes its generational log, chooses between file systems and
 * turns stored expression texts into calculations and conditions. The SetLastError variants all
 * end in StoreLastError, which keeps code and text, writes a level 2 log line and answers the
 * negated code. SetLogLevel opens and closes the log, LogMessage filters by level and WriteLogLine
 * appends at FLogPosition; the three share FLogFile and FLogLevel, so lines sent while the log is
 * off are dropped. Expressions and catalog lookups go to installed callbacks, with null or 0 as
 * the answer when none is set.
 */
#include "CvxServices.h"

#include <algorithm>

#include "engine/foundation/CvxDateTime.h"
#include "engine/storage/CvxValueSpool.h"
#include "engine/storage/kqFileSystem.h"
#include "platform/os/OsDir.h"
#include "platform/os/OsFile.h"
#include "platform/os/OsTempDir.h"
#include "platform/os/RtlException.h"
#include "platform/text/CodePage.h"
#include "platform/rtl/Unicode.h"

namespace {

constexpr int16_t kRecordNotFound = 19;
constexpr int16_t kErrorWritingFile = 3;
constexpr int kLogGenerations = 5;
constexpr int16_t kMaxLogLevel = 4;

// One blank replaces one tab, so the text keeps its length and an error position still points at
// the same character.
std::u16string TabsToBlanks(std::u16string S) {
  std::replace(S.begin(), S.end(), u'\t', u' ');
  return S;
}

bool IsPathDelimiter(char16_t c) { return c == u'/' || c == u'\\'; }

// The message-table entry of Code formatted with Args; never raises.
std::u16string FormatEntry(int16_t Code, const TkqFormatArgs& Args) {
  const std::u16string& Entry = EngineMessage(Code);
  try {
    return kqFormat(Entry, Args);
  } catch (const EkqFormatError&) {
    return u"Invalid error message: " + Entry;
  }
}

std::u16string NowText() {
  return FormatTimeStamp(MakeTimeStamp(TodayPackedDate(), TicksToMs(NowTicks())), 3);
}

}  // namespace

// The sorter receives a plain pointer to the stack. FStack is declared before FSorter in the
// class, so the stack is created first and destroyed last; that order must stay.
TCvxServices::TCvxServices(uint16_t SessionHdl)
    : FSessionHdl(SessionHdl),
      FStack(std::make_unique<TCvxStack>()),
      FSorter(std::make_unique<TCvxSorter>(FStack.get())) {
  ClearLastError();
  SetPrivateDir(std::u16string());
  // Values a killed process left waiting for their post.
  TCvxValueSpool::RemoveLeftovers();
}

TCvxServices::~TCvxServices() {
  FLockFileSystem.reset();
  try {
    // Level 0 writes a closing line, and that write can raise EInOutError. An exception leaving a
    // destructor would end the program, so it is caught here.
    SetLogLevel(0);
  } catch (const std::exception&) {
    // The closing line could not be written; the file is closed all the same.
    CloseLog();
  }
}

// ---------------------------------------------------------------------------
// Paths and file systems

void TCvxServices::SetPrivateDir(const std::u16string& Value) {
  // The choice falls from the given value to the system's private directory and then to the
  // temporary path.
  FPrivateDir = Value.empty() ? Utf8ToUtf16(OsPrivateDirectory()) : Value;
  if (FPrivateDir.empty()) FPrivateDir = Utf8ToUtf16(OsTempPath());
  // LogFileName appends the file name directly, so the delimiter has to be part of the directory:
  // "C:\Logs" becomes "C:\Logs/", while "C:\Logs\" stays as it is.
  if (!IsPathDelimiter(FPrivateDir.back())) FPrivateDir += u'/';
}

void TCvxServices::SetLockFileSystem(std::unique_ptr<TkqFileSystem> Value) { FLockFileSystem = std::move(Value); }

TkqFileSystem* TCvxServices::DetermineFileSystem(const std::u16string& Directory) const {
  std::u16string Dir = Directory;
  // Just one trailing delimiter is dropped: "/" becomes empty and selects the data file system,
  // while "data/" becomes "data" and selects the operating-system one.
  if (!Dir.empty() && IsPathDelimiter(Dir.back())) Dir.pop_back();
  return Dir.empty() ? FDataFileSystem : FOSFileSystem;
}

// ---------------------------------------------------------------------------
// Last error

int16_t TCvxServices::StoreLastError(int16_t Code, const std::u16string& Text) {
  // This code says that the real error is already recorded. With 19 stored before, the answer is
  // -19, and neither the stored message nor the log changes.
  if (Code == CVX_INTERNAL_EXCEPTION) {
    // The failure was stored before; without one it still is a failure.
    return static_cast<int16_t>(FLastErrorCode > 0 ? -FLastErrorCode : -CVX_INTERNAL_EXCEPTION);
  }
  // The error is stored before it is logged, so it is kept even when the log write raises.
  FLastErrorCode = Code;
  FLastErrorMsg = Text;
  // A record that is not found is stored like other errors but leaves no log line. The code goes
  // into the subsystem column, as in "Error 3", and the message into the text column.
  if (Code != kRecordNotFound) LogMessage(2, kqFormat(u"Error %d", {Code}), Text);
  return static_cast<int16_t>(-FLastErrorCode);
}

int16_t TCvxServices::SetLastError(int16_t Code, const std::u16string& Description) {
  return SetLastError(Code, TkqFormatArgs{Description});
}

int16_t TCvxServices::SetLastError(int16_t Code, const TkqFormatArgs& Args) {
  // The message table is not consulted for this code, since StoreLastError ignores the text that
  // comes with it.
  if (Code == CVX_INTERNAL_EXCEPTION) return StoreLastError(Code, std::u16string());
  return StoreLastError(Code, FormatEntry(Code, Args));
}

int16_t TCvxServices::SetLastError(const ECvxEngine& Exc) {
  // Overloads are chosen by the static type, so a compiler error caught as ECvxEngine arrives
  // here. The cast finds it again and keeps its unit, line and position from being lost.
  if (const auto* Compiler = dynamic_cast<const ECvxCompilerError*>(&Exc)) return SetLastCompilerError(*Compiler);
  return StoreLastError(Exc.Code(), Exc.Message());
}

int16_t TCvxServices::SetLastCompilerError(const ECvxCompilerError& Exc) {
  // StoreLastError sets only code and message; the place of the error is filled in afterwards.
  const int16_t Result = StoreLastError(Exc.Code(), Exc.Message());
  FLastErrorUnitName = Exc.ErrorUnitName();
  FLastErrorLine = TabsToBlanks(Exc.ErrorLine());
  FLastErrorLineNo = static_cast<uint16_t>(Exc.ErrorLineNo());
  FLastErrorPos = static_cast<uint16_t>(Exc.ErrorCharNo());
  return Result;
}

// Changes only the line and position; the unit name and line number stay as they were.
void TCvxServices::SetErrorLine(const std::u16string& Expression, uint16_t Position) {
  FLastErrorLine = TabsToBlanks(Expression);
  FLastErrorPos = Position;
}

int16_t TCvxServices::SetLastErrorPos(int16_t Code, const std::u16string& Description, uint16_t Position,
                                      const std::u16string& Expression, bool /*Overwrite*/) {
  const int16_t Result = SetLastError(Code, Description);
  SetErrorLine(Expression, Position);
  return Result;
}

// Msg is stored as it is, without the message table, so percent signs in it are not read as format
// marks.
int16_t TCvxServices::SetLastErrorMsgPos(int16_t Code, const std::u16string& Msg, uint16_t Position,
                                         const std::u16string& Expression) {
  const int16_t Result = StoreLastError(Code, Msg);
  SetErrorLine(Expression, Position);
  return Result;
}

void TCvxServices::ClearLastError() {
  // With code 0, CreateLastErrorExc answers null, and an internal exception recorded next gives
  // -9999.
  FLastErrorCode = 0;
  FLastErrorMsg.clear();
  FLastErrorLine.clear();
  FLastErrorPos = 0;
}

std::unique_ptr<ECvxEngine> TCvxServices::CreateLastErrorExc() const {
  if (FLastErrorCode <= 0) return nullptr;
  return std::make_unique<ECvxEngine>(ECvxEngine::CreateMsg(FLastErrorCode, FLastErrorMsg));
}

// ---------------------------------------------------------------------------
// Session log

std::u16string TCvxServices::LogFileName(int Generation) const {
  // Station 7 and generation 1 give "CvxLog7_01.txt" in the private directory. The name is built
  // anew on each call, so a changed station or directory does not move a log that is already open.
  return FPrivateDir + kqFormat(u"CvxLog%d_%.2d.txt", {FStation, Generation});
}

// Switching the log on moves generations 04..01 one number up (dropping 05)
// and starts generation 01 anew; switching it off closes the file; any other
// value only changes the level (0 to 4).
int16_t TCvxServices::SetLogLevel(int16_t Value) {
  if (FLogFile < 0 && Value > 0) return OpenLog(Value);
  if (FLogFile >= 0 && Value <= 0) {
    // Written while the file is still open. An open log has at least level 1, so this line passes
    // the level test.
    LogMessage(1, u"Services", u"CorvoDB log file closed");
    CloseLog();
    return 0;
  }
  // Reached when the log stays on or stays off: 7 becomes 4, and a negative value with the log off
  // becomes 0.
  FLogLevel = std::clamp<int16_t>(Value, 0, kMaxLogLevel);
  return 0;
}

int16_t TCvxServices::OpenLog(int16_t Value) {
  OsFileDelete(Utf16ToUtf8(LogFileName(kLogGenerations)));
  // Counting down matters: 4 moves to 5, then 3 to 4, 2 to 3 and 1 to 2, each move freeing the
  // name the next one needs. The results are ignored, as early generations may not exist yet.
  for (int Generation = kLogGenerations - 1; Generation >= 1; --Generation)
    OsFileRename(Utf16ToUtf8(LogFileName(Generation)), Utf16ToUtf8(LogFileName(Generation + 1)));
  const std::u16string Path = LogFileName(1);
  const std::string OsPath = Utf16ToUtf8(Path);
  // A new file of this user only: an existing name, a link included, is
  // never written through.
  OsFileDelete(OsPath);
  if (OsCreateNewFile(OsPath)) FLogFile = OsFileOpen(OsPath, OS_OPEN_WRITE | OS_SHARE_DENY_WRITE);
  // FLogFile is still negative here, so recording the error cannot try to write to the log.
  if (FLogFile < 0) return SetLastError(kErrorWritingFile, Path);
  FLogPosition = 0;
  // Must be set before the opening line, because LogMessage drops lines above the current level
  // and that level is 0 while the log is off.
  FLogLevel = std::min(Value, kMaxLogLevel);
  LogMessage(1, u"Services", u"CorvoDB log file opened");
  return 0;
}

void TCvxServices::CloseLog() {
  if (FLogFile >= 0) OsFileClose(FLogFile);
  // A negative handle marks the log as off for LogMessage and SetLogLevel, and makes a second
  // CloseLog harmless to the handle.
  FLogFile = -1;
  FLogLevel = 0;
}

void TCvxServices::LogMessage(int16_t Level, const std::u16string& SubSystem, const std::u16string& MsgText) {
  // Higher levels are more detailed: an error line of level 2 appears at log levels 2 to 4 but not
  // at 1.
  if (FLogFile < 0 || FLogLevel < Level) return;
  WriteLogLine(Utf16ToAnsi(kqFormat(u"%12s%2d%20s%s\r\n", {NowText(), Level, SubSystem, MsgText})));
}

void TCvxServices::WriteLogLine(const std::string& Line) {
  // Counts bytes after the conversion to the ANSI code page, not UTF-16 units.
  const int32_t Count = static_cast<int32_t>(Line.size());
  if (OsFileWrite(FLogFile, FLogPosition, Line.data(), Count) != Count)
    throw EInOutError(u"I/O error " + Utf8ToUtf16(std::to_string(OsGetLastError())), OsGetLastError());
  // Advances only after a complete write, so the line after a failed one starts at the same offset
  // and overwrites any partial text.
  FLogPosition += Count;
}

// ---------------------------------------------------------------------------
// Expressions

std::unique_ptr<TCvxCalculation> TCvxServices::CreateCalculation(TCvxExpressionSyntax Kind,
                                                                 const std::u16string& Source) const {
  return FOnCreateCalculation ? FOnCreateCalculation(Kind, Source) : nullptr;
}

std::unique_ptr<TCvxCondition> TCvxServices::CreateCondition(TCvxExpressionSyntax Kind,
                                                             const std::u16string& Source) const {
  return FOnCreateCondition ? FOnCreateCondition(Kind, Source) : nullptr;
}

namespace {

// The syntax of a stored expression text and the source without its mark.
TCvxExpressionSyntax StoredSyntax(const std::u16string& Stored, int TableLevel, std::u16string& Source) {
  // At level 5, "@x" gives CorvoPL with source "x", and "x" gives SQL. At level 4, "@x" is CorvoPL
  // and keeps its "@", since the mark has no meaning there.
  if (TableLevel <= 4 || (!Stored.empty() && Stored[0] == u'@')) {
    Source = TableLevel <= 4 ? Stored : Stored.substr(1);
    return tesCorvoPL;
  }
  Source = Stored;
  return tesCorvoSQL;
}

std::u16string StoredText(TCvxExpressionSyntax Syntax, const std::u16string& Source, int TableLevel) {
  // CorvoPL source "x" is stored as "@x" at level 5 and as "x" at level 4, matching what
  // StoredSyntax expects.
  return TableLevel > 4 && Syntax == tesCorvoPL ? u"@" + Source : Source;
}

}  // namespace

std::unique_ptr<TCvxCalculation> TCvxServices::CreateCalculation(const std::u16string& Source, int TableLevel) const {
  std::u16string Text;
  const TCvxExpressionSyntax Kind = StoredSyntax(Source, TableLevel, Text);
  return CreateCalculation(Kind, Text);
}

std::unique_ptr<TCvxCondition> TCvxServices::CreateCondition(const std::u16string& Source, int TableLevel) const {
  std::u16string Text;
  const TCvxExpressionSyntax Kind = StoredSyntax(Source, TableLevel, Text);
  return CreateCondition(Kind, Text);
}

std::u16string TCvxServices::GetCalculationDef(const TCvxCalculation& Calculation, int TableLevel) {
  return StoredText(Calculation.Kind(), Calculation.Source(), TableLevel);
}

std::u16string TCvxServices::GetConditionDef(const TCvxCondition& Condition, int TableLevel) {
  return StoredText(Condition.Syntax(), Condition.Source(), TableLevel);
}

TCvxRltnIdx TCvxServices::FindRltnIdx(const std::u16string& TableName) const {
  return FOnFindRltnIdx ? FOnFindRltnIdx(TableName) : 0;
}

int16_t TCvxServices::CalcRltnHdl(TCvxRltnIdx RltnIdx) const { return FOnCalcRltnHdl ? FOnCalcRltnHdl(RltnIdx) : 0; }

// ---------------------------------------------------------------------------
// Other

std::string TCvxServices::MaximumStringL(int32_t Len) { return std::string(std::max(Len, 0), '\x7F'); }

std::u16string TCvxServices::MaximumStringW(int32_t Len, bool /*Unicode*/) {
  // A negative length gives an empty string; converted to an unsigned count it would become a huge
  // size.
  return std::u16string(std::max(Len, 0), u'\x7F');
}
