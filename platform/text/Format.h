// Kept so that includes of the old place stay valid: the run-time format
// and its exceptions live in platform/rtl, below platform/os and platform/text.
#pragma once
#include "platform/rtl/Format.h"
