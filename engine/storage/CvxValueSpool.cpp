/*
 * Keeps a value of fixed size in a temporary file and works on it through a window of one plain
 * unit in memory. Write and Read cut a byte range at unit borders; Load brings the unit needed
 * into the window, after StoreUnit has put a changed one back on disk, enciphered where the spool
 * has an encryption. FWritten remembers which units the file really holds, so the rest need no
 * disk access to read as zeros.
 */
#include "engine/storage/CvxValueSpool.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/kqCrypt.h"
#include "platform/os/OsDir.h"
#include "platform/os/OsFile.h"
#include "platform/os/OsRandom.h"
#include "platform/os/OsTempDir.h"

// Up to four random names are tried, since a name may be taken or the new file may fail to open.
// An encryption that changes nothing is dropped here, which saves StoreUnit the cipher copy.
std::unique_ptr<TCvxValueSpool> TCvxValueSpool::Create(int64_t Size, TCvxEncryption* Encryption) {
  if (Size < 0) return nullptr;
  const std::string Dir = OsPrivateDirectory();
  if (Dir.empty()) return nullptr;
  if (Encryption && !Encryption->ChangesData()) Encryption = nullptr;
  for (int Attempt = 0; Attempt < 4; ++Attempt) {
    const std::string Path = Dir + FilePrefix + std::to_string(OsRandom(0xFFFFFFFFu)) + ".tmp";
    if (!OsCreateNewFile(Path)) continue;
    // Another process's RemoveLeftovers may take the file before it is open.
    const int32_t Handle = OsFileOpen(Path, OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE);
    if (Handle < 0) {
      OsFileDelete(Path);
      continue;
    }
    OsFileDeclareNeverLocked(Handle);
    return std::unique_ptr<TCvxValueSpool>(new TCvxValueSpool(Handle, Path, Size, Encryption));
  }
  return nullptr;
}

// The unit count rounds up: 65537 bytes give (65537 + 65535) / 65536 = 2 units, and a size of 0
// gives none.
TCvxValueSpool::TCvxValueSpool(int32_t Handle, std::string Path, int64_t Size, TCvxEncryption* Encryption)
    : FHandle(Handle),
      FPath(std::move(Path)),
      FSize(Size),
      FEncryption(Encryption),
      FUnit(UnitSize),
      FWritten(static_cast<size_t>((Size + UnitSize - 1) / UnitSize), false) {
  if (FEncryption) FCipher.resize(UnitSize);
}

// A changed unit still in the window is not stored, as the file is deleted at once.
TCvxValueSpool::~TCvxValueSpool() {
  OsFileClose(FHandle);
  OsFileDelete(FPath);
}

void TCvxValueSpool::RemoveLeftovers() {
  const std::string Dir = OsPrivateDirectory();
  if (Dir.empty()) return;
  std::vector<TOsDirEntry> Entries;
  if (!OsListDirectory(Dir, Entries)) return;
  // A file a living process holds open refuses to be deleted.
  for (const TOsDirEntry& Entry : Entries)
    if (Entry.Name.rfind(FilePrefix, 0) == 0) OsFileDelete(Dir + Entry.Name);
}

// The last unit may be short: of 100000 bytes, unit 0 has 65536 and unit 1 has 34464.
int32_t TCvxValueSpool::UnitBytes(int64_t No) const {
  return static_cast<int32_t>(std::min<int64_t>(UnitSize, FSize - No * UnitSize));
}

bool TCvxValueSpool::StoreUnit() {
  if (!FUnitChanged) return true;
  const int32_t Bytes = UnitBytes(FUnitNo);
  const uint8_t* Out = FUnit.data();
  // Enciphering works on a copy because the window must stay plain for the reads and writes that
  // follow.
  if (FEncryption) {
    std::memcpy(FCipher.data(), FUnit.data(), static_cast<size_t>(Bytes));
    FEncryption->EncryptBlock(FCipher.data(), Bytes);
    Out = FCipher.data();
  }
  if (OsFileWrite(FHandle, FUnitNo * UnitSize, Out, Bytes) != Bytes) return false;
  FWritten[static_cast<size_t>(FUnitNo)] = true;
  // Cleared after a complete write only, so a failed unit stays marked as changed and the next
  // call tries it again.
  FUnitChanged = false;
  return true;
}

bool TCvxValueSpool::Load(int64_t No) {
  if (No == FUnitNo) return true;
  if (!StoreUnit()) return false;
  // The read below overwrites the window; if it fails, no unit may count as loaded.
  FUnitNo = -1;
  const int32_t Bytes = UnitBytes(No);
  if (!FWritten[static_cast<size_t>(No)]) {
    std::fill(FUnit.begin(), FUnit.end(), 0);
  } else {
    if (OsFileRead(FHandle, No * UnitSize, FUnit.data(), Bytes) != Bytes) return false;
    if (FEncryption) FEncryption->DecryptBlock(FUnit.data(), Bytes);
  }
  FUnitNo = No;
  return true;
}

bool TCvxValueSpool::Write(int64_t Start, const void* Data, int32_t Count) {
  if (Start < 0 || Count < 0 || Start + Count > FSize) return false;
  const auto* In = static_cast<const uint8_t*>(Data);
  while (Count > 0) {
    const int64_t No = Start / UnitSize;
    const int32_t At = static_cast<int32_t>(Start % UnitSize);
    // Ten bytes written at 65530 become 6 bytes at the end of unit 0 and 4 at the start of unit 1.
    const int32_t Part = std::min(Count, UnitBytes(No) - At);
    // A unit written whole is not read first.
    if (At == 0 && Part == UnitBytes(No) && No != FUnitNo) {
      if (!StoreUnit()) return false;
      FUnitNo = No;
    } else if (!Load(No)) {
      return false;
    }
    std::memcpy(FUnit.data() + At, In, static_cast<size_t>(Part));
    FUnitChanged = true;
    In += Part;
    Start += Part;
    Count -= Part;
  }
  return true;
}

bool TCvxValueSpool::Read(int64_t Start, void* Dest, int32_t Count) {
  if (Start < 0 || Count < 0 || Start + Count > FSize) return false;
  auto* Out = static_cast<uint8_t*>(Dest);
  while (Count > 0) {
    const int64_t No = Start / UnitSize;
    const int32_t At = static_cast<int32_t>(Start % UnitSize);
    const int32_t Part = std::min(Count, UnitBytes(No) - At);
    if (!Load(No)) return false;
    std::memcpy(Out, FUnit.data() + At, static_cast<size_t>(Part));
    Out += Part;
    Start += Part;
    Count -= Part;
  }
  return true;
}
