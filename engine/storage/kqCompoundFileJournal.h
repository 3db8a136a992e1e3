// The journal of a container's own metadata (its header and allocation
// table, its directories), kept in a file beside the container, and the
// rules for trusting one. A commit writes every changed metadata tile into
// the journal as one record and syncs it before any of them is written in
// place, so that a kill or a power loss at any write leaves the container's
// metadata as before the commit or, after a replay of the journal, as after
// it. Pure functions over buffers; safe from any thread.
// The container's data tiles are not journalled: a commit writes and syncs
// them before its record, and a tile freed by a commit is taken again only
// after that commit (kqCompoundFileImpl.cpp), so a replay never meets a tile
// that another file has written since.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One record: the tiles as the commit leaves them and the header values
// that tie it to its container.
struct TkqJournalRecord {
  // The change counter in the container before and after the commit: a
  // record is replayed only onto a container that shows one of them.
  int32_t OldCounter = 0;
  int32_t NewCounter = 0;
  int32_t TileCount = 0;  // the container's tile count after the commit
  std::vector<int32_t> TileNos;
  std::vector<std::vector<uint8_t>> Tiles;  // CF_TILE_SIZE bytes each
};

std::vector<uint8_t> EncodeJournalRecord(const TkqJournalRecord& Record);
// Reads the record at the start of Data; false when it holds none whole
// (empty, torn, or damaged), and for tile numbers the record's own tile
// count does not cover.
bool DecodeJournalRecord(const uint8_t* Data, int64_t Size, TkqJournalRecord& Record);
// Written over the magic of a record whose tiles are on the disk in place.
constexpr uint32_t CF_JOURNAL_SPENT = 0x41585643;  // "CVXA"
// Bytes of the record header, before its tiles.
constexpr int32_t CF_JOURNAL_HEADER_SIZE = 32;
// Bytes of a record of Tiles tiles.
int64_t JournalRecordSize(int64_t Tiles);
// The tile count of a record whose header is at Data (at least
// CF_JOURNAL_HEADER_SIZE bytes), -1 when it is no record header.
int64_t JournalRecordTiles(const uint8_t* Data);
