/*
 * Turns a commit's metadata tiles into one self-checking byte record and back. The encoder lays
 * out a fixed header followed by tile number and tile bytes in turn, then seals both with a
 * checksum. The decoder accepts a buffer only after its length, header, checksum and tile numbers
 * have passed, in that order. The two size functions let a reader holding just the header learn
 * how many bytes the whole record needs. No state is kept between calls.
 */
#include "kqCompoundFileJournal.h"

#include <cstring>

#include "engine/foundation/kqMemory.h"
#include "kqCompoundFormat.h"

namespace {

// Record header: magic, version, old and new change counter, tile count,
// number of tiles, checksum (8 bytes) over everything else of the record.
constexpr uint32_t kJournalMagic = 0x4A585643;  // "CVXJ"
constexpr int32_t kJournalVersion = 1;
constexpr int32_t kMagicPos = 0, kVersionPos = 4, kOldCounterPos = 8, kNewCounterPos = 12, kTileCountPos = 16,
                  kTilesPos = 20, kChecksumPos = 24;
constexpr int32_t kTileRecordSize = 4 + CF_TILE_SIZE;
// More tiles than any commit changes: the allocation table of the largest
// container and a generous number of directory tiles.
constexpr int64_t kMaxJournalTiles = (int64_t{INT32_MAX} / 4 / CF_TILE_SIZE) + 1 + 65536;

// FNV-1a, 64 bits: a torn or foreign record fails it.
uint64_t Checksum(const uint8_t* Data, int64_t Size) {
  uint64_t h = 14695981039346656037ull;
  for (int64_t i = 0; i < Size; ++i) h = (h ^ Data[i]) * 1099511628211ull;
  return h;
}

// The checksum field lies between the two hashed ranges, so the result is the same before and
// after it is filled in. The factor 31 keeps equal head and body hashes from cancelling out in the
// XOR.
uint64_t RecordChecksum(const uint8_t* Record, int64_t Size) {
  // The header up to the checksum, then the tiles.
  const uint64_t head = Checksum(Record, kChecksumPos);
  const uint64_t body = Checksum(Record + CF_JOURNAL_HEADER_SIZE, Size - CF_JOURNAL_HEADER_SIZE);
  return head ^ (body * 31);
}

}  // namespace

int64_t JournalRecordSize(int64_t Tiles) { return CF_JOURNAL_HEADER_SIZE + Tiles * kTileRecordSize; }

// A spent record carries another magic and so gives -1 here. The upper bound keeps a damaged count
// from becoming a huge record size.
int64_t JournalRecordTiles(const uint8_t* Data) {
  if (static_cast<uint32_t>(TkqMemory::ReadInt32(Data, kMagicPos)) != kJournalMagic) return -1;
  if (TkqMemory::ReadInt32(Data, kVersionPos) != kJournalVersion) return -1;
  const int32_t tiles = TkqMemory::ReadInt32(Data, kTilesPos);
  return tiles < 1 || tiles > kMaxJournalTiles ? -1 : tiles;
}

// Each entry of TileNos needs a partner in Tiles of at least CF_TILE_SIZE bytes, because the copy
// below checks neither.
std::vector<uint8_t> EncodeJournalRecord(const TkqJournalRecord& Record) {
  const int64_t n = static_cast<int64_t>(Record.TileNos.size());
  std::vector<uint8_t> out(static_cast<size_t>(JournalRecordSize(n)));
  uint8_t* p = out.data();
  TkqMemory::WriteInt32(p, kMagicPos, static_cast<int32_t>(kJournalMagic));
  TkqMemory::WriteInt32(p, kVersionPos, kJournalVersion);
  TkqMemory::WriteInt32(p, kOldCounterPos, Record.OldCounter);
  TkqMemory::WriteInt32(p, kNewCounterPos, Record.NewCounter);
  TkqMemory::WriteInt32(p, kTileCountPos, Record.TileCount);
  TkqMemory::WriteInt32(p, kTilesPos, static_cast<int32_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    uint8_t* tile = p + CF_JOURNAL_HEADER_SIZE + i * kTileRecordSize;
    TkqMemory::WriteInt32(tile, 0, Record.TileNos[static_cast<size_t>(i)]);
    std::memcpy(tile + 4, Record.Tiles[static_cast<size_t>(i)].data(), CF_TILE_SIZE);
  }
  // Comes last because it covers every byte written above.
  TkqMemory::WriteInt64(p, kChecksumPos, static_cast<int64_t>(RecordChecksum(p, static_cast<int64_t>(out.size()))));
  return out;
}

// Bytes after the record are ignored. Record stays untouched until the checksum has matched, but a
// later refusal leaves it partly filled, so use it only after true.
bool DecodeJournalRecord(const uint8_t* Data, int64_t Size, TkqJournalRecord& Record) {
  if (Size < CF_JOURNAL_HEADER_SIZE) return false;
  const int64_t n = JournalRecordTiles(Data);
  if (n < 0 || Size < JournalRecordSize(n)) return false;
  if (static_cast<uint64_t>(TkqMemory::ReadInt64(Data, kChecksumPos)) != RecordChecksum(Data, JournalRecordSize(n)))
    return false;
  Record = TkqJournalRecord{};
  Record.OldCounter = TkqMemory::ReadInt32(Data, kOldCounterPos);
  Record.NewCounter = TkqMemory::ReadInt32(Data, kNewCounterPos);
  Record.TileCount = TkqMemory::ReadInt32(Data, kTileCountPos);
  if (Record.TileCount < 2) return false;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* tile = Data + CF_JOURNAL_HEADER_SIZE + i * kTileRecordSize;
    const int32_t no = TkqMemory::ReadInt32(tile, 0);
    // With a tile count of 5, numbers 0 to 4 pass.
    if (no < 0 || no >= Record.TileCount) return false;
    Record.TileNos.push_back(no);
    Record.Tiles.emplace_back(tile + 4, tile + 4 + CF_TILE_SIZE);
  }
  return true;
}
