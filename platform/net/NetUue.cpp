#include "NetUue.h"

#include <stdexcept>

namespace {

char UueChar(unsigned Value) {
  const unsigned v = Value & 63;
  return v == 0 ? '`' : static_cast<char>(32 + v);
}

// Blank and grave accent both stand for 0; the mask keeps every other
// character inside the table's range.
unsigned UueValue(char C) { return (static_cast<unsigned char>(C) - 32u) & 63u; }

}  // namespace

std::string UueEncodeLine(std::string_view Bytes) {
  if (Bytes.size() > UUE_MAX_LINE_BYTES) throw std::length_error("uuencode: line longer than 63 bytes");
  if (Bytes.empty()) return {};
  std::string out(1, UueChar(static_cast<unsigned>(Bytes.size())));
  for (size_t i = 0; i < Bytes.size(); i += 3) {
    const unsigned b1 = static_cast<unsigned char>(Bytes[i]);
    const unsigned b2 = i + 1 < Bytes.size() ? static_cast<unsigned char>(Bytes[i + 1]) : 0;
    const unsigned b3 = i + 2 < Bytes.size() ? static_cast<unsigned char>(Bytes[i + 2]) : 0;
    // A short final group is padded with zero bytes, so its missing
    // characters come out as the fill character.
    out += UueChar(b1 >> 2);
    out += UueChar(((b1 & 3) << 4) | (b2 >> 4));
    out += UueChar(((b2 & 15) << 2) | (b3 >> 6));
    out += UueChar(b3);
  }
  return out;
}

std::string UueDecodeLine(std::string_view Line) {
  if (Line.empty()) return {};
  const size_t n = UueValue(Line[0]);
  auto at = [&](size_t k) { return k < Line.size() ? UueValue(Line[k]) : 0u; };
  std::string out;
  out.reserve(n + 2);
  for (size_t k = 1; out.size() < n; k += 4) {
    const unsigned c1 = at(k), c2 = at(k + 1), c3 = at(k + 2), c4 = at(k + 3);
    out += static_cast<char>((c1 << 2) | (c2 >> 4));
    out += static_cast<char>(((c2 & 15) << 4) | (c3 >> 2));
    out += static_cast<char>(((c3 & 3) << 6) | c4);
  }
  out.resize(n);
  return out;
}
