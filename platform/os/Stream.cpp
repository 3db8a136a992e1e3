/*
 * Builds the base stream's helpers on the virtual Read, Write, Seek and GetSize, and adds two
 * streams that keep their own position: one over a byte vector, one over an OsFile handle that is
 * given the position with each transfer. Seek does not clamp, so a position may lie past the end
 * until a transfer meets it. A file stream opens its handle while it is constructed and holds it
 * until its destructor.
 */
#include "Stream.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/OsError.h"
#include "OsFile.h"
#include "OsPath.h"
#include "platform/rtl/Format.h"

// The position is read first and restored last, so the caller finds it unchanged. A descendant
// whose Seek uses SeekTarget has to override this, or the two would call each other without end.
int64_t TStream::GetSize() {
  int64_t pos = Seek(0, soFromCurrent);
  int64_t size = Seek(0, soFromEnd);
  Seek(pos, soFromBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* Buffer, int32_t Count) {
  if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError(u"Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError(u"Stream write error");
}

int64_t TStream::SeekTarget(int64_t Position, int64_t Offset, uint16_t Origin) {
  switch (Origin) {
    case soFromBeginning: return Offset;
    case soFromCurrent: return Position + Offset;
    case soFromEnd: return GetSize() + Offset;
    default: return Position;
  }
}

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
  int64_t size = GetSize();
  if (Count <= 0 || FPosition < 0 || FPosition >= size) return 0;
  auto n = static_cast<int32_t>(std::min<int64_t>(Count, size - FPosition));
  std::memcpy(Buffer, FData.data() + FPosition, n);
  FPosition += n;
  return n;
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition < 0) return 0;
  // After a seek past the end the resize fills the gap with zeros: 3 bytes written at position 10
  // of an empty stream make it 13 bytes long.
  if (FPosition + Count > GetSize()) FData.resize(FPosition + Count);
  std::memcpy(FData.data() + FPosition, Buffer, Count);
  FPosition += Count;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, uint16_t Origin) {
  FPosition = SeekTarget(FPosition, Offset, Origin);
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  FData.resize(std::max<int64_t>(NewSize, 0));
  // Compared with GetSize, not NewSize, because a negative NewSize has become 0 above.
  FPosition = std::min(FPosition, GetSize());
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

int32_t OsStreamOpen(const std::string& Path, uint32_t Mode) {
  if ((Mode & 0xFF00) != fmCreate) return OsFileOpen(Path, Mode);
  int32_t handle = OsFileCreate(Path);
  const uint32_t share = Mode & 0xFF;
  if (handle < 0 || share == 0 || share == 0xFF || share == OS_SHARE_EXCLUSIVE) return handle;
  // A created file is exclusive until it is opened again with its sharing.
  OsFileClose(handle);
  return OsFileOpen(Path, OS_OPEN_READ_WRITE | share);
}

void RaiseFileStreamError(const std::string& FileName, uint32_t Mode, const char16_t* CreateFmt,
                          const char16_t* OpenFmt) {
  const TkqFormatArgs args{OsExpandFileName(FileName), OsErrorText(OsGetLastError())};
  if ((Mode & 0xFF00) == fmCreate) throw EFCreateError(kqFormat(CreateFmt, args));
  throw EFOpenError(kqFormat(OpenFmt, args));
}

TFileStream::TFileStream(const std::string& FileName, uint32_t Mode)
    : FFileName(FileName), FHandle(OsStreamOpen(FileName, Mode)) {
  // A constructor that throws never reaches the destructor, so the invalid handle is not closed.
  if (FHandle < 0) RaiseFileStreamError(FileName, Mode, u"Cannot create file \"%s\". %s", u"Cannot open file \"%s\". %s");
}

TFileStream::~TFileStream() { OsFileClose(FHandle); }

int32_t TFileStream::Read(void* Buffer, int32_t Count) {
  int32_t n = OsFileRead(FHandle, FPosition, Buffer, Count);
  if (n <= 0) return 0;
  FPosition += n;
  return n;
}

int32_t TFileStream::Write(const void* Buffer, int32_t Count) {
  int32_t n = OsFileWrite(FHandle, FPosition, Buffer, Count);
  // A refused write leaves the position alone and answers 0, which WriteBuffer turns into
  // EWriteError.
  if (n <= 0) return 0;
  FPosition += n;
  return n;
}

int64_t TFileStream::Seek(int64_t Offset, uint16_t Origin) {
  FPosition = SeekTarget(FPosition, Offset, Origin);
  return FPosition;
}

int64_t TFileStream::GetSize() { return OsFileSize(FHandle); }

void TFileStream::SetSize(int64_t NewSize) {
  if (!OsFileTruncate(FHandle, NewSize))
    throw EStreamError(kqFormat(u"Cannot set the size of \"%s\". %s", {FFileName, OsErrorText(OsGetLastError())}));
  FPosition = std::min(FPosition, NewSize);
}
