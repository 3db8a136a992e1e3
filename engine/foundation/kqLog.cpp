/*
 * Writes log lines into numbered files and replaces a full file with the next one.
 * SetSeverityThreshold opens or closes the file; Log filters by severity, builds the line, changes
 * files when the size limit is reached and passes the text to WriteText. OpenNewFile does the
 * housekeeping: it creates the folder, deletes surplus files, picks the next number and writes the
 * CSV header. Path, format, header and limits are read when a file is opened, so they belong
 * before the threshold if the first file is to follow them.
 */
#include "kqLog.h"

#include <algorithm>
#include <vector>

#include "CvxDateTime.h"
#include "kqDelCompat.h"
#include "platform/os/OsFile.h"
#include "platform/os/RtlException.h"
#include "platform/text/CodePage.h"
#include "platform/rtl/Unicode.h"

namespace {

constexpr int32_t kMaxFileNumber = 9999;
constexpr int kNumberDigits = 4;

// The parts of a base path: folder (with its delimiter), name, extension.
struct TLogName {
  std::u16string Dir, Base, Ext;

  explicit TLogName(const std::u16string& Path) {
    size_t slash = Path.find_last_of(u"\\/");
    Dir = slash == std::u16string::npos ? u"" : Path.substr(0, slash + 1);
    std::u16string name = slash == std::u16string::npos ? Path : Path.substr(slash + 1);
    size_t dot = name.rfind(u'.');
    // The last dot decides: "a.b.txt" splits into "a.b" and ".txt". Dir keeps its delimiter and
    // Ext its dot, so the parts can simply be joined again.
    Base = dot == std::u16string::npos ? name : name.substr(0, dot);
    Ext = dot == std::u16string::npos ? u"" : name.substr(dot);
  }

  std::u16string Numbered(int32_t Number) const { return Dir + Base + kqFormat(u"%.4d", {Number}) + Ext; }
};

struct TNumberedFile {
  std::u16string Name;
  int32_t Number;
};

// The number in the four characters before the extension, 0 when none.
int32_t NumberOf(const std::u16string& FileName, const TLogName& Log) {
  // The exact length guarantees that the four places read below exist. Base and Ext are not
  // compared here; the search pattern has fixed them.
  if (FileName.size() != Log.Base.size() + kNumberDigits + Log.Ext.size()) return 0;
  int32_t n = 0;
  for (size_t i = Log.Base.size(); i < Log.Base.size() + kNumberDigits; ++i) {
    if (FileName[i] < u'0' || FileName[i] > u'9') return 0;
    n = n * 10 + (FileName[i] - u'0');
  }
  return n;
}

std::vector<TNumberedFile> ExistingFiles(const TLogName& Log) {
  std::vector<TNumberedFile> files;
  TOsFindData data;
  TOsFindHandlePtr search = OsFindFirst(Utf16ToUtf8(Log.Dir + Log.Base + u"????" + Log.Ext), OS_FA_DIRECTORY, data);
  for (bool found = search != nullptr; found; found = OsFindNext(*search, data)) {
    std::u16string name = Utf8ToUtf16(data.Name);
    // A file numbered 0000 looks like one without a number and is left out, so it is neither
    // counted nor deleted.
    if (int32_t n = NumberOf(name, Log); n > 0) files.push_back({Log.Dir + name, n});
  }
  // The numbers are zero-padded to four digits behind the same prefix, so the order by name is the
  // order by number, lowest first.
  std::sort(files.begin(), files.end(), [](const TNumberedFile& a, const TNumberedFile& b) { return a.Name < b.Name; });
  return files;
}

std::u16string TimeText() {
  int32_t y, m, d, h, n, s, ms, rest;
  DecodePackedDate(TodayPackedDate(), y, m, d);
  DecodeTicks(NowTicks(), h, n, s, ms, rest);
  return kqFormat(u"%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d", {y, m, d, h, n, s, ms});
}

const char16_t* SeverityTag(int16_t Severity) {
  switch (Severity) {
    case 1: return u"ERR";
    case 2: return u"War";
    // Three blanks, as wide as the other tags, keep the columns of the plain layout aligned.
    default: return u"   ";
  }
}

std::u16string FormatOrRaw(const std::u16string& Msg, const TkqFormatArgs& Args) {
  try {
    return kqFormat(Msg, Args);
  } catch (const EkqFormatError&) {
    return Msg;  // a log line never fails its caller
  }
}

}  // namespace

TkqLog::~TkqLog() { SetSeverityThreshold(-1); }

void TkqLog::SetLogFormat(TkqLogFormat Value) {
  FFormat = Value;
  FSeparator = Value == lfCSV ? u";" : u" ";
}

void TkqLog::SetSeverityThreshold(int16_t Value) {
  // Runs before the new threshold is stored, so when OpenNewFile raises, the old threshold stays
  // in force. Going from one non-negative level to another keeps the open file.
  if (Value < 0)
    CloseFile();
  else if (FFileHdl == -1)
    OpenNewFile();
  FSeverityThreshold = Value;
}

// The text is formatted now but reaches a file when OpenNewFile next writes a CSV header.
void TkqLog::SetLogHeader(const std::u16string& AHeader, const TkqFormatArgs& Args) { FHeader = kqFormat(AHeader, Args); }

void TkqLog::Log(int16_t Severity, const std::u16string& SubSystem, const std::u16string& Msg,
                 const TkqFormatArgs& Args) {
  if (Severity > FSeverityThreshold) return;
  std::u16string line = SeverityTag(Severity) + FSeparator + TimeText() + FSeparator;
  if (FFormat == lfCSV) line += SubSystem + FSeparator;
  line += FormatOrRaw(Msg, Args) + u"\r\n";
  // Checked before writing, so a line is not split between two files and a file may pass the limit
  // by its last line.
  if (FCurrentLogFileSize >= FLogFileSize) {
    CloseFile();
    OpenNewFile();
  }
  WriteText(line);
}

void TkqLog::CloseFile() {
  if (FFileHdl != -1) OsFileClose(FFileHdl);
  FFileHdl = -1;
}

void TkqLog::WriteText(const std::u16string& Text) {
  const std::string bytes = Utf16ToAnsi(Text);
  const int32_t n = static_cast<int32_t>(bytes.size());
  OsFileWrite(FFileHdl, FCurrentLogFileSize, bytes.data(), n);
  // The count is also the offset of the next write, so it has to advance by encoded bytes and not
  // by characters.
  FCurrentLogFileSize += n;
}

void TkqLog::OpenNewFile() {
  const TLogName log(FFilePath);
  if (!log.Dir.empty()) CreateDirectoryChain(log.Dir);
  std::vector<TNumberedFile> files = ExistingFiles(log);
  // Leaves room for the file about to be created: with 7 files and a count of 5, 7 - 5 + 1 = 3 are
  // dropped, and 4 old ones plus the new one remain. The clamp keeps the erase below within the
  // list.
  const ptrdiff_t drop = std::clamp<ptrdiff_t>(static_cast<ptrdiff_t>(files.size()) - FLogFileCount + 1, 0,
                                               static_cast<ptrdiff_t>(files.size()));
  for (ptrdiff_t i = drop - 1; i >= 0; --i) OsFileDelete(Utf16ToUtf8(files[static_cast<size_t>(i)].Name));
  files.erase(files.begin(), files.begin() + drop);

  int32_t number = 1;
  for (const TNumberedFile& f : files) number = std::max(number, f.Number + 1);
  if (number > kMaxFileNumber) {
    // Renumbers from 1 in ascending order: 9996 to 9999 become 1 to 4 and the new file gets 5. A
    // target is not above the file's own number, so it does not hit a file still waiting to be
    // renamed.
    for (size_t i = 0; i < files.size(); ++i)
      OsFileRename(Utf16ToUtf8(files[i].Name), Utf16ToUtf8(log.Numbered(static_cast<int32_t>(i) + 1)));
    number = static_cast<int32_t>(files.size()) + 1;
  }

  const std::u16string name = log.Numbered(number);
  const std::string osName = Utf16ToUtf8(name);
  int32_t created = OsFileCreate(osName);
  if (created != -1) {
    // OsFileCreate is given no sharing mode, so the new file is closed and opened again with one
    // that denies writing to others.
    OsFileClose(created);
    created = OsFileOpen(osName, OS_OPEN_READ_WRITE | OS_SHARE_DENY_WRITE);
  }
  if (created == -1) throw ERtlException(u"Cannot create log file \"" + name + u"\"");
  FFileHdl = created;
  FCurrentLogFileSize = 0;
  // Comes after the size is reset, so the header starts at offset 0 and counts towards the limit.
  if (FFormat == lfCSV) WriteText(u"\"SEVERITY\";\"TIMESTAMP\";\"SUBSYSTEM\";" + FHeader + u"\r\n");
}
