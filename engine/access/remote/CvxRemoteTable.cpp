// The remote session's requests whose replies are more than one message or
// that send others: the wide memo and the blob transfers in chunks. Table
// handles go to the server as its own index, the low byte of the client's.
#include <algorithm>

#include "engine/access/remote/CvxRemoteSession.h"

using namespace CvxFlatApi;

#define CVX_T F.WriteInt16(ServerTableHdl(TableHdl))

// The text of a wide memo: up to MaxLen bytes into Text; the server's result.
int32_t TCvxRemoteSession::CvxTableGetWideBlob(int16_t TableHdl, int16_t FieldNo, void* Text, int32_t MaxLen) noexcept {
  // The reply holds the result alone; the text follows in messages of its own.
  const int32_t r = Call<int32_t>(
      CvxRq::TableGetWideBlob,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt16(FieldNo);
        F.WriteInt32(MaxLen);
      },
      [](TCvxFormatter& F) { return F.ReadInt32(); }, 4);
  if (r < 0) return r;
  uint8_t Discarded[4];
  if (const int32_t Got = ReceiveRaw(Discarded, 4); Got < 0) return Got;
  if (const int32_t Got = ReceiveRaw(Text, Text ? std::max(MaxLen, 0) : 0); Got < 0) return Got;
  return r;
}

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
    Failed = Call<int16_t>(
        CvxRq::TableGetBlobChunk,
        [&](TCvxFormatter& F) {
          CVX_T;
          F.WriteInt32(Offset);
          F.WriteInt32(Chunk);
        },
        [&](TCvxFormatter& F) -> int16_t {
          const int16_t r = F.ReadInt16();
          if (r < 0) return r;
          if (F.Stream().GetSize() - F.Stream().Position() != Chunk) return CVX_REMOTE_BAD_REPLY;
          F.ReadData(Bytes + Offset, Chunk);
          return 0;
        },
        2 + Chunk);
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

#undef CVX_T
