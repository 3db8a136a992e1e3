/*
 * Holds the container's on-disk conventions: directory entries, stored names, paths, dates, the
 * image of a new file and the checks on an existing header. Entries pass between raw bytes and
 * TkqDirEntry through one decode and encode pair that must agree on every field position. The
 * functions share no state. Those that touch the disk open and close their own handle within the
 * call.
 */
#include "kqCompoundFormat.h"

#include <array>

#include "engine/foundation/kqMemory.h"
#include "platform/os/OsFile.h"
#include "platform/text/CodePage.h"
#include "platform/rtl/Unicode.h"

// Fills the pattern Msg from Args and attaches the code; the error is returned, not thrown, so the
// caller has to throw it.
EkqCompoundFileError EkqCompoundFileError::CreateCvxFmt(int16_t ACode, const std::u16string& Msg,
                                                        const TkqFormatArgs& Args) {
  EkqCompoundFileError e(kqFormat(Msg, Args));
  e.FCode = ACode;
  return e;
}

void DecodeDirEntry(const uint8_t* Buffer, TkqDirEntry& Entry) {
  // Bounded by the field: a damaged entry may lack its terminator.
  int32_t n = 0;
  while (n < CF_MAX_NAME && Buffer[CF_ENTRY_NAME + n] != 0) ++n;
  Entry.Name.assign(reinterpret_cast<const char*>(Buffer + CF_ENTRY_NAME), n);
  Entry.Attributes = TkqMemory::ReadUInt8(Buffer, CF_ENTRY_ATTR);
  Entry.Size = TkqMemory::ReadInt64(Buffer, CF_ENTRY_SIZE_FIELD);
  Entry.CreationTime = TkqMemory::ReadDouble(Buffer, CF_ENTRY_CREATED);
  Entry.ChangeTime = TkqMemory::ReadDouble(Buffer, CF_ENTRY_CHANGED);
  Entry.FirstTile = TkqMemory::ReadInt32(Buffer, CF_ENTRY_FIRST_TILE);
}

// Clearing the whole name field first removes the tail of a longer name that the buffer held
// before.
void EncodeDirEntry(uint8_t* Buffer, const TkqDirEntry& Entry) {
  TkqMemory::Fill(Buffer, CF_ENTRY_NAME, CF_NAME_FIELD, 0);
  TkqMemory::WriteZTAnsiString(Buffer, CF_ENTRY_NAME, Entry.Name, CF_MAX_NAME);
  TkqMemory::WriteUInt8(Buffer, CF_ENTRY_ATTR, Entry.Attributes);
  TkqMemory::WriteInt64(Buffer, CF_ENTRY_SIZE_FIELD, Entry.Size);
  TkqMemory::WriteDouble(Buffer, CF_ENTRY_CREATED, Entry.CreationTime);
  TkqMemory::WriteDouble(Buffer, CF_ENTRY_CHANGED, Entry.ChangeTime);
  TkqMemory::WriteInt32(Buffer, CF_ENTRY_FIRST_TILE, Entry.FirstTile);
}

std::string StoredName(const std::u16string& Name) {
  std::string s = Utf16ToAnsi(Name);
  // The limit counts bytes after conversion, not UTF-16 characters, so names that differ only
  // beyond it are stored alike.
  if (s.size() > CF_MAX_NAME) s.resize(CF_MAX_NAME);
  return s;
}

std::u16string NameFromStored(const std::string& Name) { return AnsiToUtf16(Name); }

namespace {


}  // namespace

// A leading star accepts every non-empty name, and the rest of the pattern is not looked at.
// Otherwise lengths must agree and only ASCII case is ignored, so an empty pattern matches just an
// empty name.
bool NameMatches(const std::string& Name, const std::string& Pattern) {
  if (!Pattern.empty() && Pattern[0] == '*') return !Name.empty();
  if (Name.size() != Pattern.size()) return false;
  for (size_t i = 0; i < Name.size(); ++i)
    if (AsciiUpper(Name[i]) != AsciiUpper(Pattern[i])) return false;
  return true;
}

bool IsPathDelimiter(char16_t C) { return C == u'\\' || C == u'/'; }

bool HasPathPart(const std::u16string& Path) {
  for (char16_t c : Path)
    if (IsPathDelimiter(c)) return true;
  return false;
}

namespace {

size_t LastDelimiter(const std::u16string& Path) { return Path.find_last_of(u"\\/"); }

}  // namespace

// Cuts at the last delimiter of either kind: "a\b/c" gives "a\b", while a bare "c" gives an empty
// string.
std::u16string PathDirPart(const std::u16string& Path) {
  size_t i = LastDelimiter(Path);
  return i == std::u16string::npos ? std::u16string() : Path.substr(0, i);
}

// A path that ends in a delimiter gives an empty name.
std::u16string PathNamePart(const std::u16string& Path) {
  size_t i = LastDelimiter(Path);
  return i == std::u16string::npos ? Path : Path.substr(i + 1);
}

// Leading, doubled and trailing delimiters produce no empty parts: "\a\\b\" gives "a" and "b".
std::vector<std::u16string> PathComponents(const std::u16string& Path) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : Path) {
    if (!IsPathDelimiter(c)) {
      part += c;
      continue;
    }
    if (!part.empty()) parts.push_back(part);
    part.clear();
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

TDateTime CompoundFileNow() {
  // The date is taken on both sides of the time, so that midnight cannot
  // pair the old date with the new day's time.
  int32_t date = TodayPackedDate();
  int64_t ticks = NowTicks();
  // A changed date means midnight passed between the reads, so both values are taken again, now
  // well clear of the next midnight.
  if (TodayPackedDate() != date) {
    date = TodayPackedDate();
    ticks = NowTicks();
  }
  return TimeStampToPlatformDateTime(MakeTimeStamp(date, TicksToMs(ticks)));
}

int32_t DateTimeToPackedFileTime(TDateTime Time) {
  constexpr int32_t kFirstYear = 1980;
  constexpr int32_t kFirstDay = (1 << 5 | 1) << 16;  // the first day packed dates can hold
  // A stored time of a damaged entry may be no date at all.
  if (!(Time >= 0.0 && Time < 2958466.0)) return kFirstDay;
  TCvxTimeStamp ts = PlatformDateTimeToTimeStamp(Time);
  int32_t y, m, d, h, n, s, ms;
  DecodePackedDate(ts.Date, y, m, d);
  DecodeTimeMs(ts.Time, h, n, s, ms);
  if (y < kFirstYear) return kFirstDay;
  // Year since 1980, month and day share the upper 16 bits: 15 March 2024 gives 44 * 512 + 3 * 32
  // + 15 = 22639.
  const uint32_t date = static_cast<uint32_t>((y - kFirstYear) << 9 | m << 5 | d);
  // Seconds are halved to fit five bits: 13:45:31 gives 13 * 2048 + 45 * 32 + 15 = 28079, which
  // reads back as 13:45:30.
  const uint32_t clock = static_cast<uint32_t>(h << 11 | n << 5 | s / 2);
  return static_cast<int32_t>(date << 16 | clock);
}

namespace {

// The first 8301 bytes of a new container.
std::vector<uint8_t> NewFileImage() {
  // Starts all zero, so every field not written below reads as 0.
  std::vector<uint8_t> image(CF_NEW_FILE_SIZE, 0);
  uint8_t* p = image.data();
  TkqMemory::WriteInt32(p, CF_HDR_MAGIC, static_cast<int32_t>(CF_MAGIC));
  TkqMemory::WriteInt32(p, CF_HDR_VERSION, CF_VERSION);
  TkqMemory::WriteInt32(p, CF_HDR_TILE_SIZE, CF_TILE_SIZE);
  // The master tile and the root directory's tile, each a chain of its own that ends at once in
  // the table entries below.
  TkqMemory::WriteInt32(p, CF_HDR_TILE_COUNT, 2);
  TkqMemory::WriteInt32(p, CF_HDR_ROOT_SIZE, CF_ENTRY_SIZE);
  TkqMemory::WriteInt32(p, CF_HDR_FREE_LIST, CF_NO_TILE);
  TkqMemory::WriteInt32(p, CF_HDR_CHANGE_COUNTER, 0);
  TkqMemory::WriteInt32(p, static_cast<int32_t>(FatEntryPos(CF_MASTER_TILE)), CF_CHAIN_END);
  TkqMemory::WriteInt32(p, static_cast<int32_t>(FatEntryPos(CF_ROOT_TILE)), CF_CHAIN_END);
  // One blank entry, matching the root size of one CF_ENTRY_SIZE set above.
  EncodeDirEntry(p + CF_TILE_SIZE, TkqDirEntry{});
  return image;
}

}  // namespace

int32_t CompoundFileMode(bool ReadOnly, bool Exclusive) {
  return static_cast<int32_t>((ReadOnly ? OS_OPEN_READ : OS_OPEN_READ_WRITE) | (Exclusive ? 0 : OS_SHARE_DENY_NONE));
}

void WriteNewCompoundFile(const std::u16string& FileName) {
  const std::vector<uint8_t> image = NewFileImage();
  const int32_t handle = OsFileCreate(Utf16ToUtf8(FileName));
  bool ok = handle != OS_INVALID_HANDLE;
  if (ok) {
    // The table and the directory entry; the bytes between stay a hole of zeros.
    const int32_t head = static_cast<int32_t>(FatEntryPos(2));
    // A short write counts as failure, and the second write is tried only after the first
    // succeeded.
    ok = OsFileWrite(handle, 0, image.data(), head) == head &&
         OsFileWrite(handle, CF_TILE_SIZE, image.data() + CF_TILE_SIZE, CF_ENTRY_SIZE) == CF_ENTRY_SIZE;
    // Closing may change the last error, so it is saved and put back for the exception below.
    const uint32_t error = OsGetLastError();
    OsFileClose(handle);
    OsSetLastError(error);
  }
  if (!ok) throw EInOutError(kqFormat(u"Cannot create file %s.", {FileName}), OsGetLastError());
}

// A file that cannot be opened, such as a missing one, counts as a match. False needs a file that
// opens and has fewer than four readable bytes or another magic.
bool IsCompoundFileName(const std::u16string& FileName) {
  const int32_t handle = OsFileOpen(Utf16ToUtf8(FileName), OS_OPEN_READ | OS_SHARE_DENY_NONE);
  if (handle == OS_INVALID_HANDLE) return true;
  std::array<uint8_t, 4> magic{};
  const int32_t got = OsFileRead(handle, 0, magic.data(), 4);
  OsFileClose(handle);
  return got == 4 && static_cast<uint32_t>(TkqMemory::ReadInt32(magic.data(), 0)) == CF_MAGIC;
}

// Returns quietly when the header is usable and raises EInOutError otherwise. The length is tested
// first, so that no field is read from a buffer that was not filled.
void CheckCompoundFileHeader(const uint8_t* Header, int32_t BytesRead, const std::u16string& FileName) {
  auto invalid = [&] { throw EInOutError(kqFormat(u"File %s is not a valid kelbrow Compound file.", {FileName})); };
  if (BytesRead < CF_HEADER_SIZE || static_cast<uint32_t>(TkqMemory::ReadInt32(Header, CF_HDR_MAGIC)) != CF_MAGIC)
    invalid();
  const int32_t version = TkqMemory::ReadInt32(Header, CF_HDR_VERSION);
  // Older versions pass; only a newer one is refused, with its own message.
  if (version > CF_VERSION)
    throw EInOutError(kqFormat(u"Do not support kelbrow Compound file version %d (%s).", {version, FileName}));
  const int32_t rootSize = TkqMemory::ReadInt32(Header, CF_HDR_ROOT_SIZE);
  // At least two tiles, since master and root always exist. A root size of 0 passes, but a size
  // that ends inside an entry does not.
  if (TkqMemory::ReadInt32(Header, CF_HDR_TILE_COUNT) < 2 || rootSize < 0 || rootSize % CF_ENTRY_SIZE != 0) invalid();
}
