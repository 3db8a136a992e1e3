// The run-time library's exception classes that the engine raises and catches
// besides its own: the plain exception with a text, the list errors and the
// input/output error. Messages are the engine's UTF-16 strings; what() gives
// them in UTF-8. Immutable values; safe to pass between threads.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

// The plain exception: a message and nothing more.
class ERtlException : public std::exception {
 public:
  explicit ERtlException(const std::u16string& AMessage);

  const std::u16string& Message() const { return FMessage; }
  const char* what() const noexcept override { return FWhat.c_str(); }

 private:
  std::u16string FMessage;
  std::string FWhat;
};

// A list operation was refused: a bad index, count or capacity, a duplicate.
class EListError : public ERtlException {
 public:
  using ERtlException::ERtlException;
};

// A failed input or output operation; ErrorCode is the system's number or 0.
class EInOutError : public ERtlException {
 public:
  explicit EInOutError(const std::u16string& AMessage, uint32_t AErrorCode = 0)
      : ERtlException(AMessage), ErrorCode(AErrorCode) {}

  uint32_t ErrorCode;
};

// Raise EListError "List index out of bounds (%d)", "List count out of
// bounds (%d)" or "List capacity out of bounds (%d)" with the value.
[[noreturn]] void RaiseListIndexError(int64_t Index);
[[noreturn]] void RaiseListCountError(int64_t Count);
[[noreturn]] void RaiseListCapacityError(int64_t Capacity);
