/*
 * Gives the language file objects that read and write text on disk or in named memory streams. An
 * object works through one stream pointer; a disk file's stream belongs to the object, a memory
 * file's to a list shared by the whole process, so its content outlives the object. Opening checks
 * the kind first, and the kind then decides how characters become bytes. Lines are built on single
 * characters and those on all-or-nothing byte reads. After Close, reading raises error 2 and
 * writing error 3, each with the file's name.
 */
#include "CvpFile.h"

#include <map>
#include <mutex>
#include <vector>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/kqDelCompat.h"
#include "platform/os/OsDir.h"
#include "platform/os/OsFile.h"
#include "platform/os/OsTime.h"
#include "platform/text/CodePage.h"
#include "platform/rtl/Unicode.h"

namespace {

// OEM text passes through this ANSI code page in both directions; reading and writing must use the
// same one, or text would not come back as it was written.
constexpr uint32_t kOemPartnerCodePage = 1252;
constexpr char16_t kCarriageReturn = u'\r';
constexpr char16_t kLineFeed = u'\n';

// The memory files by name, created with "RamText" on first use.
struct TMemoryFiles {
  // Guards the list and the Started flag.
  std::mutex Lock;
  // The streams are held by pointer, so growth of the vector does not move a stream that a file
  // object already uses.
  std::vector<std::pair<std::u16string, std::unique_ptr<TMemoryStream>>> Streams;
  bool Started = false;
};

TMemoryFiles& MemoryFiles() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static TMemoryFiles& Files = *new TMemoryFiles;
  return Files;
}

// Kind is unsigned, so the upper bound is the only one to test.
void CheckKind(uint8_t Kind) {
  if (Kind > CVP_FILE_BINARY) throw ECvxEngine(43, TkqFormatArgs{u"FileType"});
}

// These kinds store one byte per character; all others, binary included, are read and written as
// two-byte units.
bool IsByteKind(uint8_t Kind) { return Kind == CVP_FILE_OEM || Kind == CVP_FILE_ANSI; }

std::string OsPath(const std::u16string& Path) { return Utf16ToUtf8(Path); }

bool EraseContent(const std::string& Dir) {
  std::vector<TOsDirEntry> Entries;
  if (!OsListDirectory(Dir, Entries)) return false;
  bool Ok = true;
  for (const TOsDirEntry& Entry : Entries) {
    const std::string Path = Dir + "/" + Entry.Name;
    // Ok stands last in each expression so that deletion is tried even after an earlier failure:
    // if the second of three files cannot be deleted, the third still goes and the answer is
    // false. A link is deleted itself and not descended into, so what it points to stays.
    if (Entry.Kind == TOsEntryKind::Directory)
      Ok = EraseContent(Path) && OsRemoveDir(Path) && Ok;
    else if (Entry.Kind == TOsEntryKind::Link)
      Ok = OsDeleteLink(Path) && Ok;
    else
      Ok = OsFileDelete(Path) && Ok;
  }
  return Ok;
}

}  // namespace

// Borrows the stream: FOwnedStream stays empty, and Close only forgets the pointer.
TCvpFileObject::TCvpFileObject(const TCvpClass* MyClass, uint8_t Kind, TStream* Stream)
    : TCvpObject(MyClass), FKind(Kind), FStream(Stream) {}

// FOwnedStream must be declared before FStream in the class, because members are initialised in
// declaration order and FStream is taken from it.
TCvpFileObject::TCvpFileObject(const TCvpClass* MyClass, uint8_t Kind, std::unique_ptr<TStream> Stream)
    : TCvpObject(MyClass), FKind(Kind), FOwnedStream(std::move(Stream)), FStream(FOwnedStream.get()) {}

// ---------------------------------------------------------------------------
// Opening

std::unique_ptr<TCvpFileObject> TCvpFileObject::CreateFile(const TCvpClass* Class, const std::u16string& FilePath,
                                                           uint8_t Kind) {
  // Comes before the stream is made, so a bad kind creates no file.
  CheckKind(Kind);
  auto Object = std::make_unique<TCvpFileObject>(Class, Kind,
                                                 std::make_unique<TFileStream>(OsPath(FilePath), fmCreate));
  Object->FName = FilePath;
  return Object;
}

std::unique_ptr<TCvpFileObject> TCvpFileObject::OpenFile(const TCvpClass* Class, const std::u16string& FilePath,
                                                         int32_t Mode, uint8_t Kind) {
  CheckKind(Kind);
  // The mode is combined with the sharing flag below, so a value out of range could set bits that
  // do not belong to the access mode.
  if (Mode < CVP_ACCESS_READ || Mode > CVP_ACCESS_READ_WRITE) throw ECvxEngine(43, TkqFormatArgs{u"FileAccess"});
  auto Stream = std::make_unique<TFileStream>(OsPath(FilePath), static_cast<uint32_t>(Mode) | OS_SHARE_COMPAT);
  auto Object = std::make_unique<TCvpFileObject>(Class, Kind, std::move(Stream));
  Object->FName = FilePath;
  return Object;
}

std::unique_ptr<TCvpFileObject> TCvpFileObject::OpenMemoryFile(const TCvpClass* Class,
                                                               const std::u16string& FileName, uint8_t Kind) {
  CheckKind(Kind);
  TStream* Stream = FindMemoryFile(FileName);
  if (!Stream) return nullptr;
  // The stream keeps its position from its last use; without this, reading after a write would
  // begin at the end of the text. The content is not cleared.
  Stream->SetPosition(0);
  auto Object = std::make_unique<TCvpFileObject>(Class, Kind, Stream);
  Object->FName = FileName;
  return Object;
}

TStream* TCvpFileObject::FindMemoryFile(const std::u16string& FileName) {
  TMemoryFiles& Files = MemoryFiles();
  std::lock_guard<std::mutex> Guard(Files.Lock);
  // The flag and the list change under the same lock, so two threads arriving first cannot both
  // add "RamText".
  if (!Files.Started) {
    Files.Streams.emplace_back(u"RamText", std::make_unique<TMemoryStream>());
    Files.Started = true;
  }
  for (auto& [Name, Stream] : Files.Streams)
    if (CompareIdentifiers(Name, FileName) == 0) return Stream.get();
  return nullptr;
}

void TCvpFileObject::EraseAllMemoryFiles() {
  TMemoryFiles& Files = MemoryFiles();
  std::lock_guard<std::mutex> Guard(Files.Lock);
  Files.Streams.clear();
  // Lets the next look-up create a new, empty "RamText". The old streams are destroyed above, so
  // file objects on them have to be closed beforehand.
  Files.Started = false;
}

// ---------------------------------------------------------------------------
// Files and directories

bool TCvpFileObject::CreateDirectory(const std::u16string& DirPath) { return CreateDirectoryChain(DirPath); }

bool TCvpFileObject::DirectoryExists(const std::u16string& DirPath) { return OsDirectoryExists(OsPath(DirPath)); }

bool TCvpFileObject::FileExists(const std::u16string& FilePath) { return OsFileExists(OsPath(FilePath)); }

bool TCvpFileObject::EraseFile(const std::u16string& FilePath) { return OsFileDelete(OsPath(FilePath)); }

bool TCvpFileObject::EraseDirectory(const std::u16string& DirectoryPath, bool Recursively) {
  const std::string Dir = OsPath(DirectoryPath);
  if (Recursively) {
    // The result is not kept; the answer comes from the final OsRemoveDir alone.
    EraseContent(Dir);
    OsSleep(0);
  }
  return OsRemoveDir(Dir);
}

// ---------------------------------------------------------------------------
// Reading and writing

void TCvpFileObject::Close() {
  // Cleared before the stream is freed, so FStream does not point to a destroyed one. A second
  // Close finds both empty and does nothing.
  FStream = nullptr;
  FOwnedStream.reset();
}

// The caller picks the error code, 2 for reading and 3 for writing.
TStream& TCvpFileObject::CheckedStream(int16_t Code) {
  if (!FStream) throw ECvxEngine(Code, TkqFormatArgs{FName});
  return *FStream;
}

bool TCvpFileObject::IsEndOfFile() {
  TStream& Stream = CheckedStream(2);
  return Stream.Position() >= Stream.GetSize();
}

bool TCvpFileObject::ReadBytes(void* Buffer, int32_t Count) {
  TStream& Stream = CheckedStream(2);
  const int64_t Start = Stream.Position();
  if (Stream.Read(Buffer, Count) == Count) return true;
  // A short read is undone: with 5 bytes in the file and the position at 4, asking for 2 answers
  // false and leaves the position at 4.
  Stream.SetPosition(Start);
  return false;
}

char16_t TCvpFileObject::ReadChar() {
  if (IsByteKind(FKind)) {
    uint8_t Byte = 0;
    if (!ReadBytes(&Byte, 1)) throw ECvxEngine(2, TkqFormatArgs{FName});
    if (FKind == CVP_FILE_ANSI) return AnsiToUtf16(std::string(1, static_cast<char>(Byte)))[0];
    // The OEM byte is first mapped to its ANSI byte and only that is converted to UTF-16;
    // WriteString takes the same two steps in reverse.
    const char Ansi = static_cast<char>(OemToAnsiChar(Byte));
    return AnsiToUtf16(std::string(1, Ansi), kOemPartnerCodePage)[0];
  }
  uint8_t Bytes[2] = {};
  if (!ReadBytes(Bytes, 2)) throw ECvxEngine(2, TkqFormatArgs{FName});
  // The low byte comes first: the bytes AC 20 give the character 0x20AC.
  return static_cast<char16_t>(Bytes[0] | (Bytes[1] << 8));
}

// An empty result is either an empty line or the end of the file, so callers need IsEndOfFile to
// tell them apart. For "a", carriage return, line feed, "b" the calls answer "a" and then "b".
std::u16string TCvpFileObject::ReadLine() {
  std::u16string Line;
  while (!IsEndOfFile()) {
    const char16_t Ch = ReadChar();
    if (Ch == kLineFeed) break;
    if (Ch != kCarriageReturn) {
      Line.push_back(Ch);
      continue;
    }
    // A carriage return takes its line feed along; any other character after
    // it starts the next line.
    if (!IsEndOfFile()) {
      // The position is saved because a character takes one or two bytes depending on the kind;
      // going back to it works for both.
      const int64_t Next = FStream->Position();
      if (ReadChar() != kLineFeed) FStream->SetPosition(Next);
    }
    break;
  }
  return Line;
}

void TCvpFileObject::WriteString(const std::u16string& Str) {
  // Tested before the empty string, so writing nothing to a closed file raises error 3 too.
  TStream& Stream = CheckedStream(3);
  if (Str.empty()) return;
  if (!IsByteKind(FKind)) {
    std::string Bytes;
    Bytes.reserve(Str.size() * 2);
    // Splits each unit by hand, low byte first, so the file matches ReadChar whatever the byte
    // order of the machine.
    for (char16_t Ch : Str) {
      Bytes.push_back(static_cast<char>(Ch & 0xFF));
      Bytes.push_back(static_cast<char>(Ch >> 8));
    }
    Stream.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    return;
  }
  std::string Bytes = FKind == CVP_FILE_ANSI ? Utf16ToAnsi(Str) : Utf16ToAnsi(Str, kOemPartnerCodePage);
  if (FKind == CVP_FILE_OEM) AnsiToOemAnsiStr(Bytes);
  Stream.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
}

void TCvpFileObject::WriteLine(const std::u16string& Line) {
  WriteString(Line);
  // Goes through WriteString so that the line end is encoded like the text: two bytes in OEM and
  // ANSI files, four (0D 00 0A 00) in the others.
  WriteString(u"\r\n");
}
