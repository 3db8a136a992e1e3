#include "engine/storage/CvxCommitRecord.h"

#include <algorithm>
#include <string_view>

#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqUtils.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/CvxLocks.h"
#include "engine/storage/kqFileSystem.h"
#include "platform/os/OsFile.h"
#include "platform/os/OsRandom.h"

namespace {

// Layout, little-endian: magic (uint32), part count (int32); per part the
// log's file name without folder (int32 length in UTF-16 units, then the
// units), its content end (int64) and check (uint32); then a CRC-32 of all
// before it. A record whose CRC fails was never wholly written, so its
// writer never ended a log on its strength.
constexpr uint32_t kRecordMagic = 0x43435643;
constexpr int32_t kHeadSize = 8;
constexpr int32_t kCheckSize = 4;
// No transaction has more tables, no log name is longer.
constexpr int32_t kMaxParts = 4096;
constexpr int32_t kMaxNameLength = 1024;
constexpr int32_t kMaxRecordSize = 1 << 24;
constexpr int16_t kFailed = -1;

size_t FolderLength(const std::u16string& Path) {
  const size_t Slash = Path.find_last_of(u"/\\");
  return Slash == std::u16string::npos ? 0 : Slash + 1;
}

std::u16string FolderOf(const std::u16string& Path) { return Path.substr(0, FolderLength(Path)); }
std::u16string NameOf(const std::u16string& Path) { return Path.substr(FolderLength(Path)); }

// Table names compare without regard to case.
bool SameName(const std::u16string& A, const std::u16string& B) {
  auto Lower = [](char16_t C) { return C >= u'A' && C <= u'Z' ? static_cast<char16_t>(C + 32) : C; };
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(),
                                             [&](char16_t X, char16_t Y) { return Lower(X) == Lower(Y); });
}

constexpr std::u16string_view kRecordPrefix = u"commit-";

std::u16string RecordPattern(const std::u16string& Folder) {
  return Folder + u"*" + CvxFileExt(TCvxFileKind::CommitRecord, 6);
}

// Some file systems match any name to a pattern that starts with "*" (the
// container does), so every name found is checked again: nothing but a
// record is ever read or deleted here.
bool IsRecordName(const std::u16string& Name) {
  const std::u16string_view Ext = CvxFileExt(TCvxFileKind::CommitRecord, 6);
  return Name.size() > kRecordPrefix.size() + Ext.size() &&
         SameName(Name.substr(0, kRecordPrefix.size()), std::u16string(kRecordPrefix)) &&
         SameName(Name.substr(Name.size() - Ext.size()), std::u16string(Ext));
}

std::vector<uint8_t> Encode(const std::vector<TCvxCommitPart>& Parts) {
  std::vector<uint8_t> Out(kHeadSize);
  TkqMemory::WriteInt32(Out.data(), 0, static_cast<int32_t>(kRecordMagic));
  TkqMemory::WriteInt32(Out.data(), 4, static_cast<int32_t>(Parts.size()));
  for (const TCvxCommitPart& Part : Parts) {
    const std::u16string Name = NameOf(Part.LogFileName);
    size_t At = Out.size();
    Out.resize(At + 4 + Name.size() * 2 + 12);
    TkqMemory::WriteInt32(Out.data(), static_cast<int32_t>(At), static_cast<int32_t>(Name.size()));
    At += 4;
    for (const char16_t C : Name) {
      TkqMemory::WriteInt16(Out.data(), static_cast<int32_t>(At), static_cast<int16_t>(C));
      At += 2;
    }
    TkqMemory::WriteInt64(Out.data(), static_cast<int32_t>(At), Part.End);
    TkqMemory::WriteInt32(Out.data(), static_cast<int32_t>(At + 8), static_cast<int32_t>(Part.Check));
  }
  const uint32_t Crc = Crc32(0, Out.data(), Out.size());
  Out.resize(Out.size() + kCheckSize);
  TkqMemory::WriteInt32(Out.data(), static_cast<int32_t>(Out.size() - kCheckSize), static_cast<int32_t>(Crc));
  return Out;
}

// The parts of a complete record; false for one never wholly written.
bool Decode(const std::vector<uint8_t>& In, std::vector<TCvxCommitPart>& Parts) {
  Parts.clear();
  if (In.size() < static_cast<size_t>(kHeadSize + kCheckSize)) return false;
  const size_t Body = In.size() - kCheckSize;
  if (static_cast<uint32_t>(TkqMemory::ReadInt32(In.data(), 0)) != kRecordMagic ||
      static_cast<uint32_t>(TkqMemory::ReadInt32(In.data(), static_cast<int32_t>(Body))) != Crc32(0, In.data(), Body))
    return false;
  const int32_t Count = TkqMemory::ReadInt32(In.data(), 4);
  if (Count < 0 || Count > kMaxParts) return false;
  size_t At = kHeadSize;
  for (int32_t No = 0; No < Count; ++No) {
    if (Body - At < 4) return false;
    const int32_t Length = TkqMemory::ReadInt32(In.data(), static_cast<int32_t>(At));
    At += 4;
    if (Length < 0 || Length > kMaxNameLength || Body - At < static_cast<size_t>(Length) * 2 + 12) return false;
    TCvxCommitPart Part;
    for (int32_t I = 0; I < Length; ++I, At += 2)
      Part.LogFileName += static_cast<char16_t>(static_cast<uint16_t>(TkqMemory::ReadInt16(In.data(), static_cast<int32_t>(At))));
    Part.End = TkqMemory::ReadInt64(In.data(), static_cast<int32_t>(At));
    Part.Check = static_cast<uint32_t>(TkqMemory::ReadInt32(In.data(), static_cast<int32_t>(At + 8)));
    At += 12;
    Parts.push_back(std::move(Part));
  }
  return At == Body;
}

// The record's bytes, read under exclusive sharing; false when its writer
// still holds it or it cannot be read.
bool ReadRecord(TkqFileSystem& Fs, const std::u16string& Name, std::vector<uint8_t>& Bytes) {
  const int32_t Handle = Fs.OpenFile(Name, OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE);
  if (!TkqFileSystem::IsValidHandle(Handle)) return false;
  bool Read = false;
  try {
    const int64_t Size = Fs.GetFileSize(Handle);
    if (Size >= 0 && Size <= kMaxRecordSize) {
      Bytes.resize(static_cast<size_t>(Size));
      Read = Size == 0 || Fs.FileRead(Handle, 0, Bytes.data(), static_cast<int32_t>(Size)) == Size;
    }
  } catch (const std::exception&) {
    Read = false;
  }
  Fs.CloseFile(Handle);
  return Read;
}

}  // namespace

TCvxCommitRecord::~TCvxCommitRecord() {
  if (FHandle >= 0) FFileSystem.CloseFile(FHandle);
}

int16_t TCvxCommitRecord::Write(const std::vector<TCvxCommitPart>& Parts) {
  if (Parts.empty()) return kFailed;
  const std::u16string Folder = FolderOf(Parts.front().LogFileName);
  uint8_t Id[8];
  OsRandomBytes(Id, sizeof Id);
  std::u16string Hex;
  for (const uint8_t B : Id)
    for (const int Shift : {4, 0}) Hex += u"0123456789abcdef"[(B >> Shift) & 15];
  FFileName = Folder + std::u16string(kRecordPrefix) + Hex + CvxFileExt(TCvxFileKind::CommitRecord, 6);
  // Created without sharing, so no other session takes it for a record
  // left behind before it is whole.
  FHandle = FFileSystem.CreateFile(FFileName);
  if (FHandle < 0) return kFailed;
  const std::vector<uint8_t> Bytes = Encode(Parts);
  const bool Written = FFileSystem.FileWrite(FHandle, 0, Bytes.data(), static_cast<int32_t>(Bytes.size())) ==
                           static_cast<int32_t>(Bytes.size()) &&
                       FFileSystem.FileSync(FHandle) && FFileSystem.SyncDirectory(Folder);
  if (Written) return 0;
  Erase();
  return kFailed;
}

void TCvxCommitRecord::Erase() {
  if (FHandle < 0) return;
  FFileSystem.CloseFile(FHandle);
  FHandle = -1;
  FFileSystem.DeleteFile(FFileName);
}

bool TCvxCommitRecord::Commits(TkqFileSystem& Fs, const std::u16string& LogFileName, int64_t End, uint32_t Check) {
  const std::u16string Folder = FolderOf(LogFileName);
  const std::u16string LogName = NameOf(LogFileName);
  std::vector<std::u16string> Records;
  {
    TkqFindFileRec Rec;
    for (bool Found = Fs.FindFirstFile(RecordPattern(Folder), 0, Rec); Found; Found = Fs.FindNextFile(Rec))
      if (IsRecordName(Rec.Name)) Records.push_back(Folder + Rec.Name);
    Fs.FindFileClose(Rec);
  }
  bool Committed = false;
  std::vector<uint8_t> Bytes;
  std::vector<TCvxCommitPart> Parts;
  for (const std::u16string& Record : Records) {
    if (!ReadRecord(Fs, Record, Bytes)) continue;
    const bool Complete = Decode(Bytes, Parts);
    bool Names = false, LogsLeft = false;
    for (const TCvxCommitPart& Part : Parts) {
      Names = Names || (SameName(Part.LogFileName, LogName) && Part.End == End && Part.Check == Check);
      LogsLeft = LogsLeft || TCvxRedoLog::MayBeArmed(Fs, Folder + Part.LogFileName);
    }
    Committed = Committed || Names;
    // One cut short may still be written by its writer, where the file
    // system does not keep others out: it stays. A log not armed (a writer
    // keeps its ended log for the next transaction) needs no record.
    if (Complete && !LogsLeft) Fs.DeleteFile(Record);
  }
  return Committed;
}
