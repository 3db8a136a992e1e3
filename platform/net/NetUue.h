// Uuencoding of single lines: at most 63 bytes become one line of printable
// characters (length character, then four characters per three bytes) and
// back. Carries the update parameter file between mirthel and update.
// Pure functions; safe from any thread.
#pragma once
#include <string>
#include <string_view>

// The longest byte string that one encoded line holds.
constexpr size_t UUE_MAX_LINE_BYTES = 63;

// Encodes Bytes (at most 63) into one line; an empty input gives an empty
// line. Throws std::length_error for longer input.
std::string UueEncodeLine(std::string_view Bytes);

// Decodes one line back into its bytes. A blank counts like the grave accent
// (0); a line shorter than its length character asks for is read as if padded
// with blanks; any other character outside the table decodes to some value
// but never fails.
std::string UueDecodeLine(std::string_view Line);
