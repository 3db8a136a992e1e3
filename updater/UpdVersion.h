// Comparison of the updater's dotted version strings ("2.10.0.0").
// Pure function; safe from any thread.
#pragma once
#include <string_view>

// Compares A with B part by part between the dots: parts that are both
// numbers compare by value (2.9 before 2.10), other parts code unit by code
// unit; when all common parts are equal, the one with fewer parts is older.
// Returns a negative number when A is older, 0 when equal, positive when newer.
int CompareVersions(std::u16string_view A, std::u16string_view B);
