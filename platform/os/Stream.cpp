#include "Stream.h"

#include <algorithm>
#include <cstring>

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
  if (FPosition + Count > GetSize()) FData.resize(FPosition + Count);
  std::memcpy(FData.data() + FPosition, Buffer, Count);
  FPosition += Count;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, uint16_t Origin) {
  switch (Origin) {
    case soFromBeginning: FPosition = Offset; break;
    case soFromCurrent: FPosition += Offset; break;
    case soFromEnd: FPosition = GetSize() + Offset; break;
    default: break;
  }
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  FData.resize(std::max<int64_t>(NewSize, 0));
  FPosition = std::min(FPosition, GetSize());
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}
