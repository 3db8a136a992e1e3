// Kept so that includes of the old place stay valid: the Windows error
// numbers live in platform/rtl, below platform/os and platform/text.
#pragma once
#include "platform/rtl/OsError.h"
