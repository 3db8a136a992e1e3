// The bytes of a single-file container: 8192-byte tiles, the header and the
// lock bytes of tile 0, the file allocation table, 109-byte directory
// entries, names and paths inside a container, and the exception of the
// container units. Pure functions over buffers, plus the two routines that
// write a new container file and recognise one; safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/CvxDateTime.h"
#include "platform/os/RtlException.h"
#include "platform/rtl/Format.h"

constexpr int32_t CF_TILE_SIZE = 8192;
constexpr uint32_t CF_MAGIC = 0x39E47581;
constexpr int32_t CF_VERSION = 1;

// Header fields at the start of tile 0.
constexpr int32_t CF_HDR_MAGIC = 0;
constexpr int32_t CF_HDR_VERSION = 4;
constexpr int32_t CF_HDR_TILE_SIZE = 8;
constexpr int32_t CF_HDR_TILE_COUNT = 12;
constexpr int32_t CF_HDR_ROOT_SIZE = 16;
constexpr int32_t CF_HDR_FREE_LIST = 20;
constexpr int32_t CF_HDR_CHANGE_COUNTER = 24;
constexpr int32_t CF_HEADER_SIZE = 28;

// The ten lock bytes; they and the reserved bytes up to the table are never
// read, because other processes hold locks on them.
constexpr int32_t CF_LOCK_FIRST = 768;
constexpr int32_t CF_LOCK_COUNT = 10;
constexpr int32_t CF_FAT_OFFSET = 1024;

// Chains: tile 0 is the master file (header and table), tile 1 the root.
constexpr int32_t CF_MASTER_TILE = 0;
constexpr int32_t CF_ROOT_TILE = 1;
constexpr int32_t CF_CHAIN_END = -1;
constexpr int32_t CF_NO_TILE = INT32_MIN;  // 0x80000000: empty free list, unused slot
constexpr int64_t CF_NO_POSITION = INT64_MIN;

// Directory entries.
constexpr int32_t CF_ENTRY_SIZE = 109;
constexpr int32_t CF_ENTRY_NAME = 0;
constexpr int32_t CF_NAME_FIELD = 80;
constexpr int32_t CF_MAX_NAME = 79;
constexpr int32_t CF_ENTRY_ATTR = 80;
constexpr int32_t CF_ENTRY_SIZE_FIELD = 81;
constexpr int32_t CF_ENTRY_CREATED = 89;
constexpr int32_t CF_ENTRY_CHANGED = 97;
constexpr int32_t CF_ENTRY_FIRST_TILE = 105;
constexpr uint8_t CF_ATTR_DIRECTORY = 1;

// A new container: header, zeros up to the table, two table entries and one
// free directory entry in tile 1.
constexpr int64_t CF_NEW_FILE_SIZE = CF_TILE_SIZE + CF_ENTRY_SIZE;

// Byte size of the master file for a tile count.
inline int64_t MasterFileSize(int32_t TileCount) { return CF_FAT_OFFSET + 4 * int64_t{TileCount}; }
// Offset of a tile's table entry in the master file.
inline int64_t FatEntryPos(int32_t Tile) { return CF_FAT_OFFSET + 4 * int64_t{Tile}; }

// Errors of the container's state and internal consistency.
class EkqCompoundFileError : public ERtlException {
 public:
  explicit EkqCompoundFileError(const std::u16string& AMessage) : ERtlException(AMessage) {}
  // A message formatted with Args that carries an engine code.
  static EkqCompoundFileError CreateCvxFmt(int16_t ACode, const std::u16string& Msg, const TkqFormatArgs& Args);

  int16_t Code() const { return FCode; }

 private:
  int16_t FCode = 0;
};

// One directory entry as stored. Names are ANSI bytes of the engine's code page.
struct TkqDirEntry {
  std::string Name;  // empty: a free entry
  uint8_t Attributes = 0;
  int64_t Size = 0;
  TDateTime CreationTime = 0;
  TDateTime ChangeTime = 0;
  int32_t FirstTile = CF_CHAIN_END;

  bool IsDirectory() const { return (Attributes & CF_ATTR_DIRECTORY) != 0; }
  bool IsFree() const { return Name.empty(); }
};

void DecodeDirEntry(const uint8_t* Buffer, TkqDirEntry& Entry);
// Writes all 109 bytes; the name is cut to 79 bytes and zero-padded.
void EncodeDirEntry(uint8_t* Buffer, const TkqDirEntry& Entry);

// A name as stored: ANSI, cut to 79 bytes.
std::string StoredName(const std::u16string& Name);
// A stored name as text.
std::u16string NameFromStored(const std::string& Name);
// A stored name matches a pattern that begins with "*" when it is not
// empty, otherwise when both are equal ignoring the case of ASCII letters.
bool NameMatches(const std::string& Name, const std::string& Pattern);

// Paths inside a container: "\" (and "/", which the engine builds) separate,
// a leading separator is optional, empty components are skipped.
bool IsPathDelimiter(char16_t C);
bool HasPathPart(const std::u16string& Path);
// Everything before the last separator / after it.
std::u16string PathDirPart(const std::u16string& Path);
std::u16string PathNamePart(const std::u16string& Path);
// The non-empty components of a path; none for the root.
std::vector<std::u16string> PathComponents(const std::u16string& Path);

// The local time now, and a time as the packed date (high word) and time of
// search records.
TDateTime CompoundFileNow();
int32_t DateTimeToPackedFileTime(TDateTime Time);

// The open-mode word of a container: read and write unless read-only,
// shared unless exclusive.
int32_t CompoundFileMode(bool ReadOnly, bool Exclusive);

// Writes a new empty container at FileName, replacing an existing file;
// EInOutError "Cannot create file %s." when it cannot be created or written.
void WriteNewCompoundFile(const std::u16string& FileName);
// True when the first 4 bytes are the magic, and when the file cannot be
// opened; false for a shorter file.
bool IsCompoundFileName(const std::u16string& FileName);
// Raises EInOutError when a header (28 bytes read) is no container's.
void CheckCompoundFileHeader(const uint8_t* Header, int32_t BytesRead, const std::u16string& FileName);
