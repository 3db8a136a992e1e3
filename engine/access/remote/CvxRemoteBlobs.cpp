// The remote session's methods that send other requests: the blob
// transfers in chunks.
#include <algorithm>

#include "engine/access/remote/CvxRemoteSession.h"

using namespace CvxFlatApi;

// ---- Blob transfers

// Chunks of at most 4096 bytes until the buffer is full or a chunk fails,
// then always the end request. A chunk reply must carry the whole chunk:
// a shorter one would leave part of the buffer unfilled.
int16_t TCvxRemoteSession::CvxTablePerformGetBlob(int16_t TableHdl, void* Blob, int32_t Size) noexcept {
  if (!Blob && Size > 0) return kBufferTooSmall;
  auto* Bytes = static_cast<uint8_t*>(Blob);
  const int32_t Total = Bytes ? std::max(Size, 0) : 0;
  int16_t Failed = 0;
  int32_t Offset = 0;
  do {
    const int32_t Chunk = std::min(CVX_REMOTE_GET_CHUNK, Total - Offset);
    Failed = CvxTableGetBlobChunk(TableHdl, Offset, Chunk, Bytes + Offset);
    Offset += Chunk;
  } while (Failed >= 0 && Offset < Total);
  const int16_t Done = CvxTableGetBlobDone(TableHdl);
  if (Failed < 0) return Failed;
  return Done < 0 ? Done : 0;
}

// A blob goes whole, whatever its length: announced, sent in chunks, ended.
int16_t TCvxRemoteSession::CvxTableSetBlob(int16_t TableHdl, int16_t FieldNo, const void* Blob, int32_t Size) noexcept {
  if (!Blob && Size > 0) return kBufferTooSmall;
  const int32_t Total = Blob ? Size : 0;
  const int16_t Init = CvxTableInitSetBlob(TableHdl, FieldNo, Total);
  if (Init < 0 || Total <= 0) return Init;
  const auto* Bytes = static_cast<const uint8_t*>(Blob);
  int16_t Last = 0;
  for (int32_t Start = 0; Start < Total && Last >= 0; Start += CVX_REMOTE_SET_CHUNK)
    Last = CvxTableSetBlobChunk(TableHdl, Start, Bytes + Start, std::min(CVX_REMOTE_SET_CHUNK, Total - Start));
  const int16_t Done = CvxTableDoneSetBlob(TableHdl);
  if (Last < 0) return Last;
  return Done < 0 ? Done : Last;
}

