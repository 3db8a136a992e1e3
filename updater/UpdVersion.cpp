/*
 * Orders dotted version strings by splitting them at the dots and letting the first unequal pair
 * of parts decide.
 */
#include "UpdVersion.h"

#include <algorithm>
#include <vector>

namespace {

// Gives at least one part: an empty string yields one empty part, and "2." yields "2" and an empty
// one. The views point into V's text, which must outlive them.
std::vector<std::u16string_view> Parts(std::u16string_view V) {
  std::vector<std::u16string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = V.find(u'.', start);
    parts.push_back(V.substr(start, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - start));
    if (dot == std::u16string_view::npos) return parts;
    start = dot + 1;
  }
}

bool IsNumber(std::u16string_view P) {
  return !P.empty() && std::all_of(P.begin(), P.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

int Sign(int V) { return (V > 0) - (V < 0); }

// Numbers of any length: without leading zeros, the longer is larger, and
// equal lengths compare digit by digit.
int CompareNumbers(std::u16string_view A, std::u16string_view B) {
  // For a part of zeros only the search gives npos; min turns that into the whole length, so "00"
  // and "0" both become empty and equal.
  A.remove_prefix(std::min(A.find_first_not_of(u'0'), A.size()));
  B.remove_prefix(std::min(B.find_first_not_of(u'0'), B.size()));
  if (A.size() != B.size()) return A.size() < B.size() ? -1 : 1;
  return Sign(A.compare(B));
}

}  // namespace

int CompareVersions(std::u16string_view A, std::u16string_view B) {
  const auto a = Parts(A), b = Parts(B);
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const int c = IsNumber(a[i]) && IsNumber(b[i]) ? CompareNumbers(a[i], b[i]) : Sign(a[i].compare(b[i]));
    if (c != 0) return c;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
