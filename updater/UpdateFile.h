// The update parameter file "update.nfo": twelve uuencoded lines, each a key
// padded to 16 characters, ": " and a value, written by mirthel for update.
// Characters U+0000..U+00FF map to the byte of the same value, any other to
// "?". Pure functions and plain file I/O; safe from any thread.
#pragma once
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

inline constexpr char UPDATE_FILE_NAME[] = "update.nfo";
constexpr size_t UPDATE_LINE_COUNT = 12;
// Index of the first character of a value in a decoded line (its 19th).
constexpr size_t UPDATE_VALUE_START = 18;

// Line indexes of the values (0-based).
enum TUpdateLine : size_t {
  uplProgramName,
  uplProgramVersion,
  uplProgramType,
  uplServerDir,
  uplServerInfFile,
  uplAfterRun,
  uplProxyUsing,
  uplProxyHost,
  uplProxyUser,
  uplProxyPassword,
  uplProxyPort,
  uplProxyType,
};

using TUpdateValues = std::array<std::u16string, UPDATE_LINE_COUNT>;

// The keys with their blank padding, in line order.
extern const std::array<std::u16string_view, UPDATE_LINE_COUNT> UpdateFileKeys;

// The values that mirthel writes.
const TUpdateValues& MirthelUpdateValues();

// A file that can't be created, opened, read or written; the text is the
// system's reason.
class EUpdateFileIo : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One plain line to one encoded line and back; empty stays empty. Encoding
// throws std::length_error for a line longer than 63 characters.
std::string EncodeUpdateLine(std::u16string_view Plain);
std::u16string DecodeUpdateLine(std::string_view Encoded);

// The value of a decoded line: from its 19th character on (empty when the
// line is shorter).
std::u16string UpdateLineValue(std::u16string_view Decoded);

// Creates or replaces Path with the twelve encoded lines of Values, each
// ended by CR LF. Throws EUpdateFileIo.
void WriteUpdateFile(const std::string& Path, const TUpdateValues& Values);

// Reads Path line by line into Values (cleared first): lines 1 to 7 must have
// values; when line 7 is "0" reading stops there with success, otherwise
// lines 8 to 12 must have values too. A line missing at the end reads as
// empty. Returns false for a bad file. Throws EUpdateFileIo when Path can't
// be opened or read.
bool ReadUpdateFile(const std::string& Path, TUpdateValues& Values);

// True when Path reads as a good parameter file whose every line read also
// carries its own key; never throws. This is what may be deleted as one.
bool IsUpdateFile(const std::string& Path) noexcept;
