/*
 * Compares what the directories say about each file with what the tile table says. One row per
 * tile is filled in stages: the directory walk supplies names and sizes, the table supplies the
 * links, and each chain head then claims the tiles behind it. Only after that are chain lengths
 * and shared tiles judged, so the order of the stages in Run matters. Findings go through one
 * counter and an optional handler, while a directory whose tiles cannot be accepted raises out of
 * the check.
 */
#include "kqCompoundFileCheck.h"

#include <vector>

#include "kqCompoundFileImpl.h"

namespace {

// What the check learns of one tile.
struct TTileRow {
  int32_t Next = CF_NO_TILE;
  // CF_NO_TILE here marks a chain head. Only the first tile found to point here is recorded, so a
  // second one shows up as a Next without a matching Pred.
  int32_t Pred = CF_NO_TILE;
  std::u16string Name;  // the owner of the chain that starts here
  int64_t Size = -1;
  bool Walked = false;
  int32_t Owner = -1;  // the chain head that claimed the tile
};

class TCheck {
 public:
  TCheck(TkqCompoundFileImpl& CompoundFile, const TkqCompoundFileDefectEvent& OnDefect)
      : FFile(CompoundFile), FOnDefect(OnDefect), FCount(CompoundFile.TileCount()), FRows(FCount) {}

  int32_t Run() {
    // Both fixed rows exist because opening refuses a container with fewer than two tiles.
    FRows[CF_MASTER_TILE].Name = u"<FAT>";
    FRows[CF_MASTER_TILE].Size = MasterFileSize(FCount);
    FRows[CF_ROOT_TILE].Name = u"\\";
    FRows[CF_ROOT_TILE].Size = FFile.RootDir().Size();
    FFreeHead = FFile.FreeListHead();
    if (InRange(FFreeHead)) {
      FRows[FFreeHead].Name = u"<Free list>";
      FRows[FFreeHead].Size = 0;
    }
    WalkDirectory(FFile.RootDir(), u"\\");
    LinkChains();
    ClaimChains();
    NameUnassignedHeads();
    CheckHeads();
    CheckStarts();
    return FDefects;
  }

 private:
  bool InRange(int32_t Tile) const { return Tile >= 0 && Tile < FCount; }
  bool IsHead(int32_t Tile) const { return FRows[Tile].Pred == CF_NO_TILE; }
  std::u16string OwnerName(int32_t Tile) const {
    return FRows[Tile].Owner >= 0 ? FRows[FRows[Tile].Owner].Name : std::u16string();
  }

  void Report(const std::u16string& FilePath, const std::u16string& Msg) {
    ++FDefects;
    if (FOnDefect) FOnDefect(FilePath, Msg);
  }
  void ReportSize(const std::u16string& FilePath, int64_t Size, int64_t Capacity) {
    Report(FilePath, kqFormat(u"File size is different for directory (%d) and FAT (%d).", {Size, Capacity}));
  }

  void WalkDirectory(TkqVirtualDirectory& Dir, const std::u16string& Prefix) {
    TkqDirEntry e;
    for (int32_t i = 0, n = Dir.EntryCount(); i < n; ++i) {
      Dir.ReadEntry(i, e);
      if (e.FirstTile < 0) continue;
      const std::u16string path = Prefix + NameFromStored(e.Name);
      if (!InRange(e.FirstTile)) {  // the table holds no chain for it at all
        ReportSize(path, e.Size, 0);
        continue;
      }
      TTileRow& row = FRows[e.FirstTile];
      // The fixed chains were named before the walk, so an entry that starts at one of them is
      // caught here too. Skipping it also stops the recursion when a directory entry leads back to
      // a directory already visited.
      if (!row.Name.empty()) {
        Report(u"", u"Two directory entries use the same start page.");
        continue;
      }
      row.Name = path;
      row.Size = e.Size;
      if (e.IsDirectory()) WalkDirectory(static_cast<TkqVirtualDirectory&>(FFile.EntryFile(Dir, i)), path + u"\\");
    }
  }

  // Records every tile's successor and, once, its predecessor.
  void LinkChains() {
    // With 3 -> 4 -> 5 and 8 -> 4, the walk from 3 makes 3 the predecessor of 4. At 8 the
    // successor 4 is stored but the predecessor stays 3, so 8 remains a head and CheckHeads
    // reports tile 4 as shared.
    for (int32_t i = 0; i < FCount; ++i)
      for (int32_t t = i; !FRows[t].Walked;) {
        FRows[t].Walked = true;
        const int32_t next = FRows[t].Next = FFile.MasterFile().GetFatEntry(t);
        if (!InRange(next) || FRows[next].Pred != CF_NO_TILE) break;
        FRows[next].Pred = t;
        t = next;
      }
  }

  // Each chain head owns the tiles whose predecessor lies on its chain.
  void ClaimChains() {
    for (int32_t h = 0; h < FCount; ++h) {
      if (!IsHead(h)) continue;
      FRows[h].Owner = h;
      for (int32_t t = h, next; InRange(next = FRows[t].Next) && FRows[next].Pred == t && FRows[next].Owner < 0;
           t = next)
        FRows[next].Owner = h;
    }
  }

  void NameUnassignedHeads() {
    int32_t unassigned = 0;
    for (int32_t h = 0; h < FCount; ++h) {
      if (!IsHead(h) || !FRows[h].Name.empty()) continue;
      FRows[h].Name = kqFormat(u"<UnassignedFile%d>", {++unassigned});
      Report(FRows[h].Name, kqFormat(u"Tile chain starting at tile no %d has no corresponding directory entry.", {h}));
    }
  }

  void CheckHeads() {
    for (int32_t h = 0; h < FCount; ++h) {
      if (!IsHead(h)) continue;
      int64_t tiles = 1;
      // The walk ends even in a damaged table: it goes on only to a tile whose single predecessor
      // is the current one, and a head has none.
      for (int32_t t = h, next; InRange(next = FRows[t].Next); t = next, ++tiles)
        if (FRows[next].Pred != t) {
          Report(FRows[h].Name, kqFormat(u"File shares tile %d with file %s.", {next, OwnerName(next)}));
          break;
        }
      if (h == FFreeHead) continue;
      // A file of 8193 bytes needs two tiles and fits 16384. A size of 8192 on two tiles is
      // reported, because one tile would do.
      const int64_t capacity = tiles * CF_TILE_SIZE, size = FRows[h].Size;
      // The master file may keep tiles that it needed before files shrank.
      const bool tooSmall = size <= capacity - CF_TILE_SIZE && h != CF_MASTER_TILE;
      if (size > capacity || tooSmall) ReportSize(FRows[h].Name, size, capacity);
    }
  }

  void CheckStarts() {
    if (!FOnDefect) return;
    for (int32_t t = 0; t < FCount; ++t)
      if (!IsHead(t) && !FRows[t].Name.empty())
        Report(FRows[t].Name, kqFormat(u"File starts within file %s.", {OwnerName(t)}));
  }

  TkqCompoundFileImpl& FFile;
  const TkqCompoundFileDefectEvent& FOnDefect;
  // Declared before FRows, which the constructor sizes with it.
  const int32_t FCount;
  std::vector<TTileRow> FRows;
  int32_t FFreeHead = CF_NO_TILE;
  int32_t FDefects = 0;
};

}  // namespace

int32_t CheckCompoundFile(TkqCompoundFileImpl& CompoundFile, const TkqCompoundFileDefectEvent& OnCompoundFileDefect) {
  return TCheck(CompoundFile, OnCompoundFileDefect).Run();
}
