/*
 * Writes and reads the encoded parameter file, one line per value. Writing joins key, separator
 * and value and encodes the result; reading decodes each line and cuts the value out by position.
 * ReadUpdateFile and IsUpdateFile share ReadLines and differ in whether the keys are compared and
 * whether errors are thrown.
 */
#include "UpdateFile.h"

#include <fstream>

#include "platform/net/NetUue.h"
#include "platform/rtl/OsError.h"

// Each key is padded to 16 characters; with the two of KEY_SEPARATOR the value starts at index 18,
// which UPDATE_VALUE_START relies on.
const std::array<std::u16string_view, UPDATE_LINE_COUNT> UpdateFileKeys = {
    u"PROGRAM NAME    ", u"PROGRAM VERSION ", u"PROGRAM TYPE    ", u"SERVER DIR      ",
    u"SERVER INF FILE ", u"AFTER RUN       ", u"PROXY USING     ", u"PROXY HOST      ",
    u"PROXY USER      ", u"PROXY PASSWORD  ", u"PROXY PORT      ", u"PROXY TYPE      ",
};

namespace {

constexpr std::u16string_view KEY_SEPARATOR = u": ";
constexpr size_t PROXY_LINES_START = uplProxyHost;

// Call it directly after the failed operation, before another call can replace the system's last
// error.
[[noreturn]] void FailIo() { throw EUpdateFileIo(OsErrorText(OsLastError())); }

// One line of the file, or nothing past its end.
class TLineReader {
 public:
  explicit TLineReader(const std::string& Path) : FIn(Path, std::ios::binary) {
    if (!FIn) FailIo();
  }
  std::string Next() {
    std::string line;
    if (!std::getline(FIn, line)) {
      // The end of the file also makes getline fail, but without the bad flag. It reads as an
      // empty line, which ReadLines then rejects as a missing value.
      if (FIn.bad()) FailIo();
      return {};
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  std::ifstream FIn;
};

// Reads lines in order while they have values, as the validation requires;
// Keys also demands that each line read carries its own key.
bool ReadLines(const std::string& Path, TUpdateValues& Values, bool Keys) {
  // After a false result the values before the faulty line remain filled and those after it are
  // empty.
  Values = {};
  TLineReader reader(Path);
  for (size_t i = 0; i < UPDATE_LINE_COUNT; ++i) {
    if (i == PROXY_LINES_START && Values[uplProxyUsing] == u"0") return true;
    const std::u16string decoded = DecodeUpdateLine(reader.Next());
    if (Keys && decoded.substr(0, UPDATE_VALUE_START) != std::u16string(UpdateFileKeys[i]) + std::u16string(KEY_SEPARATOR))
      return false;
    Values[i] = UpdateLineValue(decoded);
    if (Values[i].empty()) return false;
  }
  return true;
}

}  // namespace

const TUpdateValues& MirthelUpdateValues() {
  static const TUpdateValues values = {
      u"Mirthel Revelo", u"2.1.0.0", u"FULL", u"hwdy_vha/yxvtelac", u"459zur-mirthelr.cfg", u"Mirthel.exe",
      u"0",              u"Nil",     u"Nil",  u"Nil",               u"Nil",                 u"Nil",
  };
  return values;
}

std::string EncodeUpdateLine(std::u16string_view Plain) {
  std::string bytes;
  for (size_t i = 0; i < Plain.size(); ++i) {
    // A lone surrogate also becomes "?", since it lies above 0xFF.
    const char16_t c = Plain[i];
    // A character beyond U+FFFF is a surrogate pair: still one "?".
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < Plain.size() && Plain[i + 1] >= 0xDC00 && Plain[i + 1] <= 0xDFFF) ++i;
    bytes += c <= 0xFF ? static_cast<char>(c) : '?';
  }
  return UueEncodeLine(bytes);
}

std::u16string DecodeUpdateLine(std::string_view Encoded) {
  std::u16string plain;
  // Without the step through unsigned char, byte 0xE9 would become U+FFE9 instead of U+00E9 where
  // char is signed.
  for (char b : UueDecodeLine(Encoded)) plain += static_cast<char16_t>(static_cast<unsigned char>(b));
  return plain;
}

std::u16string UpdateLineValue(std::u16string_view Decoded) {
  return Decoded.size() > UPDATE_VALUE_START ? std::u16string(Decoded.substr(UPDATE_VALUE_START)) : std::u16string();
}

void WriteUpdateFile(const std::string& Path, const TUpdateValues& Values) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  if (!out) FailIo();
  // A value can have up to 45 characters: key and separator take 18 of the 63 that one line holds.
  for (size_t i = 0; i < UPDATE_LINE_COUNT; ++i)
    out << EncodeUpdateLine(std::u16string(UpdateFileKeys[i]) + std::u16string(KEY_SEPARATOR) + Values[i]) << "\r\n";
  // Buffered data may reach the disk only now, so a full disk can show up first in the test after
  // close.
  out.close();
  if (!out) FailIo();
}

bool ReadUpdateFile(const std::string& Path, TUpdateValues& Values) { return ReadLines(Path, Values, false); }

bool IsUpdateFile(const std::string& Path) noexcept {
  try {
    TUpdateValues values;
    return ReadLines(Path, values, true);
  } catch (...) {
    return false;
  }
}
