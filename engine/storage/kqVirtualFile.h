// The open files of a container: a chain of tiles read and written through
// the file's own cache of tile slots, the master file (the header and the
// allocation table in the chain of tile 0) and directories of 109-byte
// entries. Owned by their container (TkqCompoundFileImpl) and used only
// under its state lock; nothing here locks.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "kqCompoundFormat.h"

class TkqCompoundFileImpl;
class TkqVirtualDirectory;

enum TkqFilePageFlag : uint8_t {
  fpfUnused,    // free for another tile
  fpfNew,       // no tile allocated yet
  fpfModified,  // to be written back
  fpfLocked     // never dropped
};

// A set of TkqFilePageFlag.
class TkqFilePageFlags {
 public:
  TkqFilePageFlags() = default;
  TkqFilePageFlags(std::initializer_list<TkqFilePageFlag> Flags) {
    for (TkqFilePageFlag f : Flags) Include(f);
  }
  bool Has(TkqFilePageFlag F) const { return (FBits & Bit(F)) != 0; }
  void Include(TkqFilePageFlag F) { FBits = static_cast<uint8_t>(FBits | Bit(F)); }
  void Exclude(TkqFilePageFlag F) { FBits = static_cast<uint8_t>(FBits & ~Bit(F)); }

 private:
  static uint8_t Bit(TkqFilePageFlag F) { return static_cast<uint8_t>(1u << F); }
  uint8_t FBits = 0;
};

// One cached tile of a file.
struct TkqTileSlot {
  TkqTileSlot() : Data(new uint8_t[CF_TILE_SIZE]()) {}
  TkqTileSlot(const TkqTileSlot&) = delete;
  TkqTileSlot& operator=(const TkqTileSlot&) = delete;

  int32_t TileNo = CF_NO_TILE;
  int64_t StartPos = CF_NO_POSITION;  // file position of the tile's first byte
  TkqFilePageFlags Flags{fpfUnused};
  std::unique_ptr<uint8_t[]> Data;
  TkqTileSlot* Next = nullptr;   // the next newer slot of the file
  TkqTileSlot* Prev = nullptr;   // the next older one
  TkqTileSlot* Other = nullptr;  // the next slot in the same bucket
};

// A file or directory of the container, or its master file.
class TkqVirtualFile {
 public:
  static constexpr int32_t kHashBuckets = 100;
  static constexpr int64_t kUnknownSize = -1;

  // A file whose size is kUnknownSize takes size and start from its entry.
  TkqVirtualFile(TkqCompoundFileImpl& CompoundFile, TkqVirtualDirectory* Directory, int32_t DirIndex,
                 int32_t StartPageNo, int64_t Size);
  // Gives its slots back to the container's count.
  virtual ~TkqVirtualFile();
  TkqVirtualFile(const TkqVirtualFile&) = delete;
  TkqVirtualFile& operator=(const TkqVirtualFile&) = delete;

  // Copies bytes from Pos up to the size; 0 when Pos is negative or beyond it.
  int32_t Read(int64_t Pos, void* Data, int32_t Count);
  // Writes at Pos, growing the file at its end; 0 when Pos is negative or
  // beyond the size (files have no gaps).
  int32_t Write(int64_t Pos, const void* Data, int32_t Count);
  int64_t Size();
  int32_t StartPageNo();
  // Sets the file to Size bytes: its chain to as many tiles (pending tiles
  // are written first) and its entry.
  void SetSize(int64_t Size);

  // Writes new and modified slots back, oldest first (a new slot gets its
  // tile now); with Discard every slot that is not locked becomes unused.
  void Commit(bool Discard);
  // Commits and records start and size where this file keeps them.
  virtual void Flush();
  // Forgets every slot after another process changed the container; a file
  // with a parent forgets its size and start as well.
  void DropAllSlots();
  bool HasUnwrittenTiles() const;
  bool IsDirectory() const { return FIsDirectory; }
  // The master file and the directories: their tiles are committed
  // through the container's journal.
  virtual bool IsMetadata() const { return FIsDirectory; }
  // Hands its oldest clean slot to another file (out of its chain and
  // bucket), nil when it has none.
  std::unique_ptr<TkqTileSlot> GiveUpCleanSlot();
  // Parents up to the root; the master file has -1.
  int32_t Depth() const;

  TkqCompoundFileImpl* FCompoundFile;
  TkqVirtualDirectory* FDirectory;  // nil for the master file and the root
  int32_t FDirIndex;                // entry in FDirectory, -1 without one
  int32_t FStartPageNo;             // negative: no tiles
  int64_t FSize;
  TkqTileSlot* FLastPageSlot = nullptr;  // the newest slot
  std::array<TkqTileSlot*, kHashBuckets> FPageSlotHashList{};
  bool FCommitting = false;
  int32_t FRefCount = 0;  // handles open on it

 protected:
  // Loads a tile into a slot of its own (the master file's header tile).
  TkqTileSlot& LoadSlot(int64_t TileIndex, int32_t TileNo, TkqFilePageFlags Flags);
  bool FIsDirectory = false;

 private:
  TkqTileSlot& GetSlot(int64_t Pos, bool ForWriting);
  TkqTileSlot* FindInBucket(int64_t TileIndex) const;
  int32_t TileOfIndex(int64_t TileIndex);
  TkqTileSlot& TakeSlot();
  void LinkNewest(TkqTileSlot& Slot);
  void Unlink(TkqTileSlot& Slot);
  void AddToBucket(TkqTileSlot& Slot);
  void RemoveFromBucket(TkqTileSlot& Slot);
  void MarkUnused(TkqTileSlot& Slot);
  void WriteBack(TkqTileSlot& Slot);
  TkqTileSlot* OldestSlot() const;
  // The oldest slot that is written back and not locked, nil if none.
  TkqTileSlot* OldestCleanSlot() const;
  // A slot for a new tile when the container's cache is full: this file's
  // own clean one, or one taken from another file; nil when none is clean.
  TkqTileSlot* ReuseSlot();

  std::vector<std::unique_ptr<TkqTileSlot>> FSlots;  // owner of every slot
  int32_t FUnusedSlots = 0;
};

// The chain of tile 0: the header (its tile held in a locked slot) and the
// allocation table, one int32 per tile from byte 1024.
class TkqMasterFile : public TkqVirtualFile {
 public:
  // Loads tile 0 into a locked slot.
  TkqMasterFile(TkqCompoundFileImpl& CompoundFile, int32_t TileCount);

  // The tile Count steps after StartTile along the table; raises the
  // container's invalid-file error when the chain is shorter.
  int32_t CalcTileNo(int32_t StartTile, int64_t Count);
  int32_t GetFatEntry(int32_t Tile);
  void SetFatEntry(int32_t Tile, int32_t Value);
  int32_t HeaderInt(int32_t Offset) const;
  // Stores a header field and marks tile 0 for writing.
  void SetHeaderInt(int32_t Offset, int32_t Value);
  // Reads tile 0 again into a locked slot and takes the size from it.
  void ReloadHeader();
  // Committing the master file can change its own table entries: twice.
  void Flush() override;
  bool IsMetadata() const override { return true; }

 private:
  TkqTileSlot* FHeaderSlot = nullptr;
};

// A directory: an array of 109-byte entries.
class TkqVirtualDirectory : public TkqVirtualFile {
 public:
  TkqVirtualDirectory(TkqCompoundFileImpl& CompoundFile, TkqVirtualDirectory* Directory, int32_t DirIndex,
                      int32_t StartPageNo, int64_t Size);

  int32_t EntryCount();
  void ReadEntry(int32_t Index, TkqDirEntry& Entry);
  void WriteEntry(int32_t Index, const TkqDirEntry& Entry);
  // The first entry from Index on whose name matches Pattern, -1 if none.
  int32_t FindEntry(const std::string& Pattern, int32_t Index = 0);
  // Reuses the first free entry or appends one; both times now.
  int32_t AddEntry(const std::string& Name, uint8_t Attributes, int32_t FirstTile);
  // Stores start and size with the change time when either differs.
  void UpdateEntry(int32_t Index, int32_t FirstTile, int64_t Size);
  // EInOutError "File %s not found." when no entry has the name.
  void DeleteEntry(const std::string& Name);
  void RenameEntry(int32_t Index, const std::string& NewName);
  // No entry with a name.
  bool IsEmpty();
  // The root keeps its size in the header, the others in their entry.
  void Flush() override;
};
