// The engine's shared vocabulary: the message table of engine codes 1..191,
// the engine exception ECvxEngine with its compiler descendant, and the
// routines that turn signed 16-bit engine results into exceptions.
// The message table is filled once at start-up and read from any thread
// without a lock afterwards.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "platform/text/Format.h"

// Code of the internal non-critical exception; it has no table entry.
constexpr int16_t CVX_INTERNAL_EXCEPTION = 9999;
constexpr int CVX_MAX_ENGINE_MESSAGE = 191;

// Stores the text of one code; used only by LoadEngineMessages.
void SetEngineMessage(uint16_t Code, const std::u16string& Text);
// Fills every listed code in ascending order. Idempotent; also run on first use.
void LoadEngineMessages();
// The table text of Code, empty for an unlisted code or one outside 1..191.
const std::u16string& EngineMessage(int Code);

// The engine exception: an engine code and its formatted message.
class ECvxEngine : public std::exception {
 public:
  // Create (ACode, ADescription): the one string argument ADescription.
  ECvxEngine(int16_t ACode, const std::u16string& ADescription);
  // Create (ACode, Args): the table text formatted with Args; when formatting
  // fails the raw table text is the message. Code 9999 ignores Args.
  ECvxEngine(int16_t ACode, const TkqFormatArgs& Args);
  // CreateMsg: a ready-made message that does not come from the table.
  static ECvxEngine CreateMsg(int16_t ACode, const std::u16string& AMessage);

  int16_t Code() const { return FCode; }
  const std::u16string& Message() const { return FMessage; }
  // The message in UTF-8.
  const char* what() const noexcept override { return FWhat.c_str(); }

 protected:
  void SetMessage(std::u16string AMessage);

 private:
  ECvxEngine() = default;
  int16_t FCode = 0;
  std::u16string FMessage;
  std::string FWhat;
};

// The exception of the compilers and parsers: adds where compilation failed.
class ECvxCompilerError : public ECvxEngine {
 public:
  ECvxCompilerError(int16_t Code, const std::u16string& UnitName, const std::u16string& Line, int32_t LineNo,
                    int32_t CharNo, const TkqFormatArgs& Args);

  const std::u16string& ErrorUnitName() const { return FErrorUnitName; }
  const std::u16string& ErrorLine() const { return FErrorLine; }
  int32_t ErrorLineNo() const { return FErrorLineNo; }
  int32_t ErrorCharNo() const { return FErrorCharNo; }

 private:
  std::u16string FErrorUnitName;
  std::u16string FErrorLine;
  int32_t FErrorLineNo;
  int32_t FErrorCharNo;
};

// True when an engine result reports an error (bit 15 set).
inline bool IsEngineError(int16_t Result) { return Result < 0; }
// Returns Result unless bit 15 is set; then raises ECvxEngine with code -Result and Args.
int16_t CheckEngineResult(int16_t Result, const TkqFormatArgs& Args = {});
// Returns Result unless bit 15 is set; then raises the internal exception 9999.
int16_t CheckEngineResultInternal(int16_t Result);
// Raises ECvxEngine (ACode, ADescription); never returns.
[[noreturn]] void RaiseEngineError(int16_t ACode, const std::u16string& ADescription);
