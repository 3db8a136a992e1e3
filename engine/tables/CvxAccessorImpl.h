// Shared pieces of the accessor's source files: the engine codes it answers
// and a guard that pairs a relation lock with its release, also when an
// exception passes. Internal to the accessor; no state of its own.
#pragma once
#include <cstdint>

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

}  // namespace cvxaccessor
