// The per-session services object: the session's last error, the optional
// session log, the file systems of the open database, the private directory,
// the isolation level and other session settings, the save stack and the
// sorter, and the factories through which lower layers build calculations
// and conditions. One object per session, owned by the local session; used
// by one thread at a time, it has no lock.
// Failures: the services record the failures of other units (SetLastError
// answers the negative code) and SetLogLevel answers -3; a failed log write
// raises EInOutError.
// Files: CvxServices.h, CvxServices.cpp, CvxServicesEncryption.cpp (the
// cipher factory, beside the ciphers).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDefinitions.h"
#include "engine/foundation/CvxSorter.h"
#include "engine/foundation/CvxStack.h"

class TkqFileSystem;
class TCvxEncryption;

enum TCvxIsolationLevel : uint8_t { tilNone, tilDirtyRead, tilReadCommited, tilRepeatableRead };

namespace CvxServices {
enum TCvxDatabaseType : uint8_t { dbtDbDirectory, dbtSingleFile };
}

// Options of an index search, as bits of one byte (bit n for ordinal n).
enum TCvxIndexFindOption : uint8_t {
  tifoExact = 0x01,
  tifoNoOpen = 0x02,
  tifoCreate = 0x04,
  tifoNoReverse = 0x08,
  tifoIncludeSpecial = 0x10,
};
using TCvxIndexFindOptions = uint8_t;

// The table name's relation index in the session's catalog.
using TCvxFindRltnIdxEvent = std::function<TCvxRltnIdx(const std::u16string& TableName)>;
// The 16-bit handle of a relation index.
using TCvxCalcRltnHdlEvent = std::function<int16_t(TCvxRltnIdx RltnIdx)>;
// A new calculation or condition of a syntax; the caller owns it.
using TCvxCalculationFactoryProc =
    std::function<std::unique_ptr<TCvxCalculation>(TCvxExpressionSyntax Kind, const std::u16string& Source)>;
using TCvxConditionFactoryProc =
    std::function<std::unique_ptr<TCvxCondition>(TCvxExpressionSyntax Kind, const std::u16string& Source)>;
// Asked for the key of an encrypted table: fills Key (a buffer of 256 UTF-16
// units) and answers 0, or answers anything else to give up.
using TCvxPasswordCallback = int16_t (*)(int16_t SessHdl, const char16_t* TableName, char16_t* Key);

class TCvxServices {
 public:
  // Clears the last error, sets the defaults, creates the stack and the
  // sorter; no file systems.
  explicit TCvxServices(uint16_t SessionHdl);
  // Frees the lock file system still held and switches the log off.
  ~TCvxServices();
  TCvxServices(const TCvxServices&) = delete;
  TCvxServices& operator=(const TCvxServices&) = delete;

  uint16_t SessionHdl() const { return FSessionHdl; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value) { FCaseSensitive = Value; }
  char16_t DecimalChar() const { return FDecimalChar; }
  void SetDecimalChar(char16_t Value) { FDecimalChar = Value; }
  bool AutoCreateIndexes() const { return FAutoCreateIndexes; }
  void SetAutoCreateIndexes(bool Value) { FAutoCreateIndexes = Value; }
  // {tifoCreate} when AutoCreateIndexes, else empty.
  TCvxIndexFindOptions AutoCreateIndexesOption() const { return FAutoCreateIndexes ? tifoCreate : 0; }
  // Always ends with a path delimiter.
  const std::u16string& PrivateDir() const { return FPrivateDir; }
  // An empty value gives the user's private folder for temporary files.
  void SetPrivateDir(const std::u16string& Value);
  uint32_t StationId() const { return FStation; }
  void SetStationId(uint32_t Value) { FStation = Value; }
  const std::u16string& StationName() const { return FIDName; }
  void SetStationName(const std::u16string& Value) { FIDName = Value; }
  const std::u16string& GetCD() const { return FGetCD; }
  void SetGetCD(const std::u16string& Value) { FGetCD = Value; }
  const std::u16string& NetDrv() const { return FNetDrv; }
  void SetNetDrv(const std::u16string& Value) { FNetDrv = Value; }
  TCvxIsolationLevel IsolationLevel() const { return FIsolationLevel; }
  void SetIsolationLevel(TCvxIsolationLevel Value) { FIsolationLevel = Value; }
  TCvxStack& Stack() { return *FStack; }
  TCvxSorter& Sorter() { return *FSorter; }
  bool DoRead() const { return FDoRead; }
  void SetDoRead(bool Value) { FDoRead = Value; }
  int32_t LockingTimeout() const { return FLockingTimeout; }
  void SetLockingTimeout(int32_t Value) { FLockingTimeout = Value; }
  int16_t LogLevel() const { return FLogLevel; }

  // File systems. The data and operating-system file systems are registered
  // in the page cache, which owns them; the lock file system belongs to this
  // object.
  CvxServices::TCvxDatabaseType DatabaseType() const { return FDataBaseType; }
  void SetDatabaseType(CvxServices::TCvxDatabaseType Value) { FDataBaseType = Value; }
  TkqFileSystem* DataFileSystem() const { return FDataFileSystem; }
  void SetDataFileSystem(TkqFileSystem* Value) { FDataFileSystem = Value; }
  TkqFileSystem* LockFileSystem() const { return FLockFileSystem.get(); }
  // Frees the previous lock file system.
  void SetLockFileSystem(std::unique_ptr<TkqFileSystem> Value);
  TkqFileSystem* OSFileSystem() const { return FOSFileSystem; }
  void SetOSFileSystem(TkqFileSystem* Value) { FOSFileSystem = Value; }
  // The operating-system file system when Directory (without a trailing
  // delimiter) is not empty, the data file system otherwise.
  TkqFileSystem* DetermineFileSystem(const std::u16string& Directory) const;

  // Last error. Every result is the negated stored code; recording code 9999
  // keeps the error stored before (its negated code, or -9999 when none is).
  int16_t LastErrorCode() const { return FLastErrorCode; }
  const std::u16string& LastErrorMsg() const { return FLastErrorMsg; }
  const std::u16string& LastErrorUnitName() const { return FLastErrorUnitName; }
  const std::u16string& LastErrorLine() const { return FLastErrorLine; }
  uint16_t LastErrorLineNo() const { return FLastErrorLineNo; }
  uint16_t LastErrorPos() const { return FLastErrorPos; }
  // The message-table entry of Code formatted with Description; a format that
  // does not fit gives "Invalid error message: " and the raw entry.
  int16_t SetLastError(int16_t Code, const std::u16string& Description);
  int16_t SetLastError(int16_t Code, const TkqFormatArgs& Args);
  // Code and message of the exception (compiler errors also their position).
  int16_t SetLastError(const ECvxEngine& Exc);
  int16_t SetLastCompilerError(const ECvxCompilerError& Exc);
  // SetLastError (Code, Description), then the line (tabs as blanks) and position.
  int16_t SetLastErrorPos(int16_t Code, const std::u16string& Description, uint16_t Position,
                          const std::u16string& Expression, bool Overwrite);
  // Code with the ready text Msg, then the line and position.
  int16_t SetLastErrorMsgPos(int16_t Code, const std::u16string& Msg, uint16_t Position,
                             const std::u16string& Expression);
  // Code 0, message and line empty, position 0.
  void ClearLastError();
  // A new exception of the stored error; nullptr when none is stored.
  std::unique_ptr<ECvxEngine> CreateLastErrorExc() const;

  // Session log: see SetLogLevel in CvxServices.cpp. Answers 0, or -3 when
  // the log file cannot be created.
  int16_t SetLogLevel(int16_t Value);
  // Writes one line when the log is on at Level or above; a failed write
  // raises EInOutError.
  void LogMessage(int16_t Level, const std::u16string& SubSystem, const std::u16string& MsgText);
  // The path of log generation 1..5 of this station.
  std::u16string LogFileName(int Generation) const;

  // Expressions, built by the installed factories (nullptr without one).
  const TCvxCalculationFactoryProc& OnCreateCalculation() const { return FOnCreateCalculation; }
  const TCvxConditionFactoryProc& OnCreateCondition() const { return FOnCreateCondition; }
  void SetOnCreateCalculation(TCvxCalculationFactoryProc Value) { FOnCreateCalculation = std::move(Value); }
  void SetOnCreateCondition(TCvxConditionFactoryProc Value) { FOnCreateCondition = std::move(Value); }
  std::unique_ptr<TCvxCalculation> CreateCalculation(TCvxExpressionSyntax Kind, const std::u16string& Source) const;
  std::unique_ptr<TCvxCondition> CreateCondition(TCvxExpressionSyntax Kind, const std::u16string& Source) const;
  // The syntax of a stored text: always the procedural language at table
  // level 4 and below; above, a leading "@" marks it (and is dropped), any
  // other text is SQL.
  std::unique_ptr<TCvxCalculation> CreateCalculation(const std::u16string& Source, int TableLevel) const;
  std::unique_ptr<TCvxCondition> CreateCondition(const std::u16string& Source, int TableLevel) const;
  // The stored text of an expression, the inverse of the two above.
  static std::u16string GetCalculationDef(const TCvxCalculation& Calculation, int TableLevel);
  static std::u16string GetConditionDef(const TCvxCondition& Condition, int TableLevel);

  // Catalog lookups through the events the local session binds.
  const TCvxFindRltnIdxEvent& OnFindRltnIdx() const { return FOnFindRltnIdx; }
  const TCvxCalcRltnHdlEvent& OnCalcRltnHdl() const { return FOnCalcRltnHdl; }
  void SetOnFindRltnIdx(TCvxFindRltnIdxEvent Value) { FOnFindRltnIdx = std::move(Value); }
  void SetOnCalcRltnHdl(TCvxCalcRltnHdlEvent Value) { FOnCalcRltnHdl = std::move(Value); }
  // 0 when no event is bound.
  TCvxRltnIdx FindRltnIdx(const std::u16string& TableName) const;
  int16_t CalcRltnHdl(TCvxRltnIdx RltnIdx) const;

  TCvxPasswordCallback PasswordCallback() const { return FPasswordCallback; }
  void SetPasswordCallback(TCvxPasswordCallback Value) { FPasswordCallback = Value; }

  // A new encryption object for a public method and key at a table level;
  // the caller owns it; nullptr for the cases without one. Defined by the
  // storage library (CvxServicesEncryption.cpp), which owns the ciphers.
  static std::unique_ptr<TCvxEncryption> CreateEncryption(TCvxEncryptionMethod EncryptionMethod,
                                                          const std::u16string& Key, int Level);
  // Len characters of code 127: a key value above all text.
  static std::string MaximumStringL(int32_t Len);
  static std::u16string MaximumStringW(int32_t Len, bool Unicode);

  // Defaults for new blob files and index pages.
  int32_t DefBlobBlockSize = 512;
  int32_t DefIndPageSize = 4096;

 private:
  int16_t StoreLastError(int16_t Code, const std::u16string& Text);
  void SetErrorLine(const std::u16string& Expression, uint16_t Position);
  int16_t OpenLog(int16_t Value);
  void CloseLog();
  void WriteLogLine(const std::string& Line);

  uint16_t FSessionHdl;
  bool FCaseSensitive = false;
  char16_t FDecimalChar = u',';
  bool FAutoCreateIndexes = true;
  std::u16string FPrivateDir;
  uint32_t FStation = 0;
  std::u16string FIDName;
  std::u16string FGetCD;
  std::u16string FNetDrv;
  TCvxIsolationLevel FIsolationLevel = tilNone;
  std::unique_ptr<TCvxStack> FStack;
  std::unique_ptr<TCvxSorter> FSorter;
  CvxServices::TCvxDatabaseType FDataBaseType = CvxServices::dbtDbDirectory;
  TkqFileSystem* FDataFileSystem = nullptr;
  std::unique_ptr<TkqFileSystem> FLockFileSystem;
  TkqFileSystem* FOSFileSystem = nullptr;
  int16_t FLastErrorCode = 0;
  std::u16string FLastErrorMsg;
  std::u16string FLastErrorUnitName;
  std::u16string FLastErrorLine;
  uint16_t FLastErrorLineNo = 0;
  uint16_t FLastErrorPos = 0;
  bool FDoRead = true;
  int32_t FLockingTimeout = 0;
  int32_t FLogFile = -1;  // the log file's handle, -1 while the log is off
  int64_t FLogPosition = 0;
  int16_t FLogLevel = 0;
  TCvxFindRltnIdxEvent FOnFindRltnIdx;
  TCvxCalcRltnHdlEvent FOnCalcRltnHdl;
  TCvxCalculationFactoryProc FOnCreateCalculation;
  TCvxConditionFactoryProc FOnCreateCondition;
  TCvxPasswordCallback FPasswordCallback = nullptr;
};
