// Kept so that includes of the old place stay valid: the UTF-8/UTF-16
// conversions live in platform/rtl, below platform/os and platform/text.
#pragma once
#include "platform/rtl/Unicode.h"
