// Shared pieces of the accessor's source files: the engine codes it answers,
// a key copy, and (through CvxRelationLocks.h) the guard that pairs a
// relation lock with its release, also when an exception passes. Internal to
// the accessor; no state of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/tables/CvxRelation.h"
#include "engine/tables/CvxRelationLocks.h"

namespace cvxaccessor {

constexpr int16_t kErrRecordNotFound = 19;
constexpr int16_t kEndOfData = -kErrRecordNotFound;
constexpr int16_t kErrPermission = 34;
constexpr int16_t kErrTypeMismatch = 44;
constexpr int16_t kErrInvalidParameter = 49;
constexpr int16_t kErrNotLongColumn = 52;
constexpr int16_t kErrIndexCorrupt = 95;
constexpr int16_t kErrUnknownType = 144;
constexpr int16_t kErrWriteProtected = 160;
constexpr int16_t kErrBlobExpected = 168;

constexpr TCvxSortNo kRecordOrder = 100;
constexpr TCvxSortNo kBookmarkOrder = 101;
// An accessor's own bookmark list takes its slots with the first bookmark,
// not when the accessor is made: most accessors never hold one.
constexpr int32_t kBookmarkCapacity = 0;
// Filtered and ranged counts walk the records only below this size.
constexpr int32_t kMaxCountedRecords = 10000;

// Copies the first Size bytes of a key; a short one, of record order or of
// one number level, takes two loads and stores that may overlap.
inline void CopyKey(uint8_t* To, const uint8_t* From, size_t Size) {
  if (Size >= 4 && Size <= 8) {
    uint32_t Head, Tail;
    std::memcpy(&Head, From, sizeof Head);
    std::memcpy(&Tail, From + Size - sizeof Tail, sizeof Tail);
    std::memcpy(To, &Head, sizeof Head);
    std::memcpy(To + Size - sizeof Tail, &Tail, sizeof Tail);
  } else if (Size > 8 && Size <= 16) {
    uint64_t Head, Tail;
    std::memcpy(&Head, From, sizeof Head);
    std::memcpy(&Tail, From + Size - sizeof Tail, sizeof Tail);
    std::memcpy(To, &Head, sizeof Head);
    std::memcpy(To + Size - sizeof Tail, &Tail, sizeof Tail);
  } else {
    std::memcpy(To, From, Size);
  }
}

}  // namespace cvxaccessor
