// The run-time library's list and input/output errors, both kinds of its
// plain exception ERtlException (platform/rtl/Format.h). Messages are the
// engine's UTF-16 strings; what() gives them in UTF-8. Immutable values; safe
// to pass between threads.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "platform/rtl/Format.h"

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
