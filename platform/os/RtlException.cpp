/*
 * Raises the three list errors through one helper, which formats the refused number into the
 * message and throws EListError, so that none of the calls returns.
 */
#include "RtlException.h"

#include "platform/rtl/Format.h"

namespace {
[[noreturn]] void RaiseListError(const char16_t* Fmt, int64_t Value) {
  throw EListError(kqFormat(Fmt, {static_cast<long long>(Value)}));
}
}  // namespace

void RaiseListIndexError(int64_t Index) { RaiseListError(u"List index out of bounds (%d)", Index); }
void RaiseListCountError(int64_t Count) { RaiseListError(u"List count out of bounds (%d)", Count); }
void RaiseListCapacityError(int64_t Capacity) { RaiseListError(u"List capacity out of bounds (%d)", Capacity); }
