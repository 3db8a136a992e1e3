// A growing run of bytes that its writer fills in place: the room a caller
// takes is not zeroed, as every byte of it is written before it is read.
// The room doubles as it grows, so appending stays cheap; one owner, one
// thread.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

class TkqByteBuffer {
 public:
  TkqByteBuffer() = default;
  // A buffer moved from is empty and without room.
  TkqByteBuffer(TkqByteBuffer&& Other) noexcept
      : FData(std::move(Other.FData)), FSize(std::exchange(Other.FSize, 0)), FRoom(std::exchange(Other.FRoom, 0)) {}
  TkqByteBuffer& operator=(TkqByteBuffer&& Other) noexcept {
    FData = std::move(Other.FData);
    FSize = std::exchange(Other.FSize, 0);
    FRoom = std::exchange(Other.FRoom, 0);
    return *this;
  }

  // Room for Count more bytes at the end, to be written by the caller; valid
  // until the next Append.
  uint8_t* Append(size_t Count) {
    if (Count > FRoom - FSize) Grow(Count);
    uint8_t* At = FData.get() + FSize;
    FSize += Count;
    return At;
  }
  const uint8_t* Data() const { return FData.get(); }
  uint8_t* Data() { return FData.get(); }
  size_t Size() const { return FSize; }
  bool Empty() const { return FSize == 0; }
  // The bytes it holds room for before it grows.
  size_t Room() const { return FRoom; }
  // Drops the bytes, keeping the room.
  void Clear() { FSize = 0; }
  // Drops the bytes from Size on.
  void CutTo(size_t Size) { FSize = std::min(FSize, Size); }

 private:
  // Room for at least Count more bytes, twice the room before or more.
  void Grow(size_t Count) {
    const size_t Room = std::max({FSize + Count, 2 * FRoom, size_t{4096}});
    auto Data = std::make_unique_for_overwrite<uint8_t[]>(Room);
    if (FSize > 0) std::memcpy(Data.get(), FData.get(), FSize);
    FData = std::move(Data);
    FRoom = Room;
  }

  std::unique_ptr<uint8_t[]> FData;
  size_t FSize = 0;
  size_t FRoom = 0;
};
