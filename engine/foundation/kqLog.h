// The rotating log writer: numbered, size-limited log files (Log0001.txt,
// Log0002.txt ... beside the base path) with a severity filter, in a plain
// or a semicolon-separated layout. Off until a severity threshold of 0 or
// more is set. One owner thread; no lock.
#pragma once
#include <cstdint>
#include <string>

#include "platform/rtl/Format.h"

enum TkqLogFormat { lfFormatted, lfCSV };

class TkqLog {
 public:
  TkqLog() = default;
  TkqLog(const TkqLog&) = delete;
  TkqLog& operator=(const TkqLog&) = delete;
  // Closes the current file.
  ~TkqLog();

  // The base path of the numbered files; takes effect at the next file.
  const std::u16string& FilePath() const { return FFilePath; }
  void SetFilePath(const std::u16string& Value) { FFilePath = Value; }
  TkqLogFormat LogFormat() const { return FFormat; }
  void SetLogFormat(TkqLogFormat Value);
  // A negative value closes the file; 0 or more opens a new numbered file
  // when none is open. Raises ERtlException "Cannot create log file ..."
  // when the file cannot be created.
  int16_t SeverityThreshold() const { return FSeverityThreshold; }
  void SetSeverityThreshold(int16_t Value);
  // The size at which the next line goes to a new file.
  int32_t LogFileSize() const { return FLogFileSize; }
  void SetLogFileSize(int32_t Value) { FLogFileSize = Value; }
  // How many numbered files are kept.
  int16_t LogFileCount() const { return FLogFileCount; }
  void SetLogFileCount(int16_t Value) { FLogFileCount = Value; }
  // Extra text of the CSV header line: AHeader formatted with Args.
  void SetLogHeader(const std::u16string& AHeader, const TkqFormatArgs& Args);

  // Writes Msg formatted with Args when Severity is at most the threshold
  // (severity 1 is tagged "ERR", 2 "War"); a full file is followed by a new
  // one first.
  void Log(int16_t Severity, const std::u16string& SubSystem, const std::u16string& Msg, const TkqFormatArgs& Args);

 private:
  void OpenNewFile();
  void CloseFile();
  void WriteText(const std::u16string& Text);

  std::u16string FFilePath = u"%TEMP%\\Log.txt";
  int32_t FFileHdl = -1;
  TkqLogFormat FFormat = lfFormatted;
  int16_t FSeverityThreshold = -1;
  int32_t FLogFileSize = 20480000;
  int32_t FCurrentLogFileSize = 0;
  int16_t FLogFileCount = 5;
  std::u16string FHeader;
  std::u16string FSeparator = u" ";
};
