/*
 * Keeps the files inside the single-file container as chains of fixed-size tiles and caches those
 * tiles in memory. Read and Write fetch a slot per tile through GetSlot, which finds it in a hash
 * bucket, loads it, or starts a new tile at the end of the file. Changes stay in the slots until
 * Commit writes them back and has new tiles allocated. A directory is itself such a file, made of
 * entries with the first tile and size of its children, and the master file holds the header and
 * the links between tiles. Flushing therefore has to run from children to parents, with the master
 * last.
 */
#include "kqVirtualFile.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/kqMemory.h"
#include "kqCompoundFileImpl.h"

namespace {

int64_t TileIndexOf(int64_t Pos) { return Pos / CF_TILE_SIZE; }
// Indexes that differ by a multiple of kHashBuckets share a bucket, so a lookup still has to
// compare the index itself.
int32_t BucketOf(int64_t TileIndex) { return static_cast<int32_t>(TileIndex % TkqVirtualFile::kHashBuckets); }

// Sets a flag for the time of a scope.
class TFlagScope {
 public:
  explicit TFlagScope(bool& Flag) : FFlag(Flag) { FFlag = true; }
  // Runs on an exception too, so a failed write-back does not leave the flag set.
  ~TFlagScope() { FFlag = false; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& FFlag;
};

}  // namespace

// ---------------------------------------------------------------------------
// TkqVirtualFile

TkqVirtualFile::TkqVirtualFile(TkqCompoundFileImpl& CompoundFile, TkqVirtualDirectory* Directory, int32_t DirIndex,
                               int32_t StartPageNo, int64_t Size)
    : FCompoundFile(&CompoundFile), FDirectory(Directory), FDirIndex(DirIndex), FStartPageNo(StartPageNo),
      FSize(Size) {}

// Takes this file's slots off the container's count, which TakeSlot raised by one for each slot it
// created.
TkqVirtualFile::~TkqVirtualFile() { FCompoundFile->CountCachedTiles(-static_cast<int64_t>(FSlots.size())); }

// A file with a parent directory reads its size from its entry on first use and again after
// DropAllSlots. The start tile is refreshed in the same step, so the two belong to the same state
// of the entry.
int64_t TkqVirtualFile::Size() {
  if (FSize == kUnknownSize && FDirectory) {
    TkqDirEntry entry;
    FDirectory->ReadEntry(FDirIndex, entry);
    FCompoundFile->CheckStoredSize(entry.Size);
    FSize = entry.Size;
    FStartPageNo = entry.FirstTile;
  }
  return FSize;
}

int32_t TkqVirtualFile::StartPageNo() {
  // Called for its side effect: it loads FStartPageNo if the entry has not been read yet.
  Size();
  return FStartPageNo;
}

// The master file answers -1, a file without a parent directory 0, a file directly below that 1,
// and so on.
int32_t TkqVirtualFile::Depth() const {
  if (this == &FCompoundFile->MasterFile()) return -1;
  int32_t depth = 0;
  for (const TkqVirtualDirectory* d = FDirectory; d; d = d->FDirectory) ++depth;
  return depth;
}

// Stops at the end of the file, so the result may be less than Count; at Pos equal to the size it
// is 0. An unreadable tile or a broken chain raises instead.
int32_t TkqVirtualFile::Read(int64_t Pos, void* Data, int32_t Count) {
  const int64_t size = Size();
  if (Pos < 0 || Pos > size || Count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(Data);
  int32_t done = 0;
  while (done < Count && Pos < size) {
    // The reference holds only until the next GetSlot, which may recycle the slot for another
    // tile.
    TkqTileSlot& slot = GetSlot(Pos, false);
    const int32_t offset = static_cast<int32_t>(Pos % CF_TILE_SIZE);
    // The smallest of three limits: rest of the tile, rest of the request, rest of the file. If a
    // tile had 100 bytes, reading 50 bytes from 80 of a long file would copy 20, then 30.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>({CF_TILE_SIZE - offset, Count - done, size - Pos}));
    std::memcpy(out + done, slot.Data.get() + offset, n);
    done += n;
    Pos += n;
  }
  return done;
}

int32_t TkqVirtualFile::Write(int64_t Pos, const void* Data, int32_t Count) {
  // A position equal to the size appends; one beyond it is refused, so a file never gets a gap.
  if (Pos < 0 || Pos > Size() || Count <= 0) return 0;
  const auto* in = static_cast<const uint8_t*>(Data);
  int32_t done = 0;
  while (done < Count) {
    TkqTileSlot& slot = GetSlot(Pos, true);
    const int32_t offset = static_cast<int32_t>(Pos % CF_TILE_SIZE);
    const int32_t n = std::min(CF_TILE_SIZE - offset, Count - done);
    std::memcpy(slot.Data.get() + offset, in + done, n);
    slot.Flags.Include(fpfModified);
    done += n;
    Pos += n;
    // The size must grow within the loop: GetSlot recognises the need for a new tile by Pos being
    // equal to Size() on a tile boundary. Otherwise it would look for the next tile in a chain
    // that ends before it.
    if (Pos > FSize) FSize = Pos;
  }
  return done;
}

void TkqVirtualFile::SetSize(int64_t Size) {
  // Pending tiles go out first, so that no slot outlives the tile it caches.
  Commit(true);
  int32_t start = StartPageNo();
  // Rounds up to whole tiles: size 0 needs none, 1 to CF_TILE_SIZE bytes need one, a single byte
  // more needs two.
  FCompoundFile->SetChainLength(start, (Size + CF_TILE_SIZE - 1) / CF_TILE_SIZE);
  FStartPageNo = Size == 0 ? CF_CHAIN_END : start;
  FSize = Size;
  if (FDirectory) FDirectory->UpdateEntry(FDirIndex, FStartPageNo, FSize);
}

TkqTileSlot& TkqVirtualFile::GetSlot(int64_t Pos, bool ForWriting) {
  const int64_t index = TileIndexOf(Pos);
  // The file ends exactly on a tile boundary here, so no tile exists for this position yet. An end
  // within a tile goes on below, as that tile is already there.
  if (Pos == Size() && Pos % CF_TILE_SIZE == 0) {
    if (!ForWriting) throw EInOutError(u"Invalid file position.");
    // Writes the earlier tiles first, so that the previous one has its number when WriteBack links
    // the new tile behind it. Their slots also become free for TakeSlot.
    Commit(true);
    TkqTileSlot& slot = TakeSlot();
    // A recycled slot still holds the bytes of another tile.
    std::memset(slot.Data.get(), 0, CF_TILE_SIZE);
    slot.TileNo = CF_NO_TILE;
    slot.StartPos = index * CF_TILE_SIZE;
    slot.Flags = {fpfNew};
    AddToBucket(slot);
    return slot;
  }
  if (TkqTileSlot* hit = FindInBucket(index)) return *hit;
  // The tile number is worked out before LoadSlot takes a slot, because TakeSlot makes that slot
  // the newest and TileOfIndex starts from the newest.
  return LoadSlot(index, TileOfIndex(index), {});
}

TkqTileSlot& TkqVirtualFile::LoadSlot(int64_t TileIndex, int32_t TileNo, TkqFilePageFlags Flags) {
  TkqTileSlot& slot = TakeSlot();
  slot.TileNo = TileNo;
  slot.StartPos = TileIndex * CF_TILE_SIZE;
  slot.Flags = Flags;
  try {
    FCompoundFile->ReadTile(TileNo, slot.Data.get());
  } catch (...) {
    // The slot is already linked but in no bucket yet; marking it unused lets the next TakeSlot
    // have it and keeps lookups from finding its contents.
    MarkUnused(slot);
    throw;
  }
  AddToBucket(slot);
  return slot;
}

TkqTileSlot* TkqVirtualFile::FindInBucket(int64_t TileIndex) const {
  for (TkqTileSlot* s = FPageSlotHashList[BucketOf(TileIndex)]; s; s = s->Other)
    if (TileIndexOf(s->StartPos) == TileIndex) return s;
  return nullptr;
}

int32_t TkqVirtualFile::TileOfIndex(int64_t TileIndex) {
  // Chains run in the order of the bytes, so the newest loaded tile is a
  // shorter way into a file read from front to back.
  const TkqTileSlot* last = FLastPageSlot;
  // With tile 5 as the newest, tile 7 is two links away instead of seven. Links lead only forward,
  // so tile 3 has to be reached from the start of the chain.
  if (last && last->TileNo >= 0 && TileIndexOf(last->StartPos) <= TileIndex)
    return FCompoundFile->MasterFile().CalcTileNo(last->TileNo, TileIndex - TileIndexOf(last->StartPos));
  const int32_t start = StartPageNo();
  if (start < 0) FCompoundFile->RaiseInvalidFile();
  return FCompoundFile->MasterFile().CalcTileNo(start, TileIndex);
}

// Prefers an unused slot of this file, then a new one while the cache has room, then a clean one
// to recycle. If none can be recycled, the cache grows past its limit rather than fail. The slot
// comes back as the newest, without flags and in no bucket; TileNo, StartPos and the data are for
// the caller to set.
TkqTileSlot& TkqVirtualFile::TakeSlot() {
  TkqTileSlot* slot = nullptr;
  if (FUnusedSlots > 0) {
    for (TkqTileSlot* s = FLastPageSlot; s; s = s->Prev)
      if (s->Flags.Has(fpfUnused)) {
        slot = s;
        break;
      }
    // FUnusedSlots equals the number of listed slots flagged fpfUnused, so the search above has
    // found one.
    Unlink(*slot);
    --FUnusedSlots;
  } else if (!FCompoundFile->TileCacheFull() || !(slot = ReuseSlot())) {
    // Each slot is its own heap object, so pointers to it survive when FSlots grows.
    FSlots.push_back(std::make_unique<TkqTileSlot>());
    FCompoundFile->CountCachedTiles(1);
    slot = FSlots.back().get();
  }
  slot->Flags = {};
  LinkNewest(*slot);
  return *slot;
}

TkqTileSlot* TkqVirtualFile::ReuseSlot() {
  // Metadata tiles stay: the allocation table and the directories are
  // bounded by the container's size, and their slots are used while
  // chains are changed.
  if (IsMetadata()) return nullptr;
  if (TkqTileSlot* own = OldestCleanSlot()) {
    RemoveFromBucket(*own);
    Unlink(*own);
    return own;
  }
  // The slot changes owner without a call of CountCachedTiles, since the total stays the same.
  if (auto other = FCompoundFile->ReclaimCleanSlot(*this)) {
    FSlots.push_back(std::move(other));
    return FSlots.back().get();
  }
  return nullptr;
}

// Walks from newest to oldest, so the last match is the oldest. Age counts from when the slot was
// taken, as a hit in GetSlot does not move it. New and modified slots hold unwritten bytes, and
// locked ones must stay.
TkqTileSlot* TkqVirtualFile::OldestCleanSlot() const {
  TkqTileSlot* found = nullptr;
  for (TkqTileSlot* s = FLastPageSlot; s; s = s->Prev)
    if (!s->Flags.Has(fpfNew) && !s->Flags.Has(fpfModified) && !s->Flags.Has(fpfLocked) && !s->Flags.Has(fpfUnused))
      found = s;
  return found;
}

// Hands a slot over to another file, or null if all are new, modified or locked. The slot leaves
// the list, its bucket and FSlots, so nothing here points to it any more.
std::unique_ptr<TkqTileSlot> TkqVirtualFile::GiveUpCleanSlot() {
  TkqTileSlot* slot = nullptr;
  if (FUnusedSlots > 0) {
    for (TkqTileSlot* s = FLastPageSlot; s && !slot; s = s->Prev)
      if (s->Flags.Has(fpfUnused)) slot = s;
    --FUnusedSlots;
  } else if ((slot = OldestCleanSlot())) {
    // Only needed in this branch: an unused slot left its bucket in MarkUnused.
    RemoveFromBucket(*slot);
  } else {
    return nullptr;
  }
  Unlink(*slot);
  auto owned = std::find_if(FSlots.begin(), FSlots.end(), [&](const auto& s) { return s.get() == slot; });
  std::unique_ptr<TkqTileSlot> result = std::move(*owned);
  FSlots.erase(owned);
  return result;
}

// Prev leads to older slots and Next to newer ones, with FLastPageSlot as the newest end.
void TkqVirtualFile::LinkNewest(TkqTileSlot& Slot) {
  Slot.Prev = FLastPageSlot;
  Slot.Next = nullptr;
  if (FLastPageSlot) FLastPageSlot->Next = &Slot;
  FLastPageSlot = &Slot;
}

void TkqVirtualFile::Unlink(TkqTileSlot& Slot) {
  if (Slot.Prev) Slot.Prev->Next = Slot.Next;
  if (Slot.Next) Slot.Next->Prev = Slot.Prev;
  if (FLastPageSlot == &Slot) FLastPageSlot = Slot.Prev;
  Slot.Prev = Slot.Next = nullptr;
}

// The bucket follows from StartPos, which must be set before this call and stay unchanged until
// RemoveFromBucket.
void TkqVirtualFile::AddToBucket(TkqTileSlot& Slot) {
  TkqTileSlot*& head = FPageSlotHashList[BucketOf(TileIndexOf(Slot.StartPos))];
  Slot.Other = head;
  head = &Slot;
}

// Does nothing to the bucket if the slot is not in it, which LoadSlot relies on after a failed
// read.
void TkqVirtualFile::RemoveFromBucket(TkqTileSlot& Slot) {
  for (TkqTileSlot** p = &FPageSlotHashList[BucketOf(TileIndexOf(Slot.StartPos))]; *p; p = &(*p)->Other)
    if (*p == &Slot) {
      *p = Slot.Other;
      break;
    }
  Slot.Other = nullptr;
}

// Drops the contents, unwritten changes included. The slot stays in the list, so callers can mark
// slots while walking it.
void TkqVirtualFile::MarkUnused(TkqTileSlot& Slot) {
  if (Slot.Flags.Has(fpfUnused)) return;
  // Must come before StartPos is overwritten, because the bucket is derived from it.
  RemoveFromBucket(Slot);
  Slot.TileNo = CF_NO_TILE;
  Slot.StartPos = CF_NO_POSITION;
  Slot.Flags = {fpfUnused};
  ++FUnusedSlots;
}

TkqTileSlot* TkqVirtualFile::OldestSlot() const {
  TkqTileSlot* s = FLastPageSlot;
  while (s && s->Prev) s = s->Prev;
  return s;
}

void TkqVirtualFile::WriteBack(TkqTileSlot& Slot) {
  if (Slot.Flags.Has(fpfNew)) {
    const int64_t index = TileIndexOf(Slot.StartPos);
    // The first tile of a file has no predecessor, which the end mark tells the allocator.
    const int32_t last = index == 0 ? CF_CHAIN_END : TileOfIndex(index - 1);
    Slot.TileNo = FCompoundFile->AllocateTiles(last, 1, FStartPageNo);
  }
  FCompoundFile->WriteTile(Slot.TileNo, Slot.Data.get(), FStartPageNo, IsMetadata());
  // Cleared only after WriteTile returns, so a tile whose write raises still counts as unwritten.
  Slot.Flags.Exclude(fpfNew);
  Slot.Flags.Exclude(fpfModified);
}

void TkqVirtualFile::Commit(bool Discard) {
  TFlagScope committing(FCommitting);
  // Oldest first, so that new tiles join the chain in the order of their positions.
  for (TkqTileSlot* s = OldestSlot(); s; s = s->Next)
    if (s->Flags.Has(fpfNew) || s->Flags.Has(fpfModified)) WriteBack(*s);
  if (!Discard) return;
  for (TkqTileSlot* s = FLastPageSlot; s; s = s->Prev)
    if (!s->Flags.Has(fpfLocked)) MarkUnused(*s);
}

// The entry is changed only in the parent directory's cached tiles, so the parent must be flushed
// afterwards. During a running Commit no second one is started, and a size not read since
// DropAllSlots is not written to the entry.
void TkqVirtualFile::Flush() {
  if (!FCommitting) Commit(false);
  if (FDirectory && FSize != kUnknownSize) FDirectory->UpdateEntry(FDirIndex, FStartPageNo, FSize);
}

// Discards unwritten changes and, unlike Commit, locked slots too. The next Size() then reads the
// entry again.
void TkqVirtualFile::DropAllSlots() {
  for (TkqTileSlot* s = FLastPageSlot; s; s = s->Prev) MarkUnused(*s);
  if (FDirectory) FSize = kUnknownSize;
}

// Looks at tiles only; a size not yet passed on to the parent's entry does not count.
bool TkqVirtualFile::HasUnwrittenTiles() const {
  for (const TkqTileSlot* s = FLastPageSlot; s; s = s->Prev)
    if (s->Flags.Has(fpfNew) || s->Flags.Has(fpfModified)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// TkqMasterFile

TkqMasterFile::TkqMasterFile(TkqCompoundFileImpl& CompoundFile, int32_t TileCount)
    : TkqVirtualFile(CompoundFile, nullptr, -1, CF_MASTER_TILE, MasterFileSize(TileCount)) {
  // The number of this tile is fixed, so it loads without following links, which would need the
  // master file itself. The lock keeps Commit and slot reuse away from it, so FHeaderSlot stays
  // valid.
  FHeaderSlot = &LoadSlot(0, CF_MASTER_TILE, {fpfLocked});
}

// Follows Count links; a Count of 0 answers StartTile itself. A chain that ends too early raises
// the invalid-file error.
int32_t TkqMasterFile::CalcTileNo(int32_t StartTile, int64_t Count) {
  int32_t tile = StartTile;
  for (int64_t i = 0; i < Count; ++i) {
    tile = GetFatEntry(tile);
    if (tile < 0) FCompoundFile->RaiseInvalidFile();
  }
  return tile;
}

int32_t TkqMasterFile::GetFatEntry(int32_t Tile) {
  if (Tile < 0 || Tile >= FCompoundFile->TileCount()) FCompoundFile->RaiseInvalidFile();
  uint8_t value[4];
  if (Read(FatEntryPos(Tile), value, 4) != 4) FCompoundFile->RaiseInvalidFile();
  return TkqMemory::ReadInt32(value, 0);
}

// Changes only the cached tile; the link reaches the container with the next Commit of the master
// file.
void TkqMasterFile::SetFatEntry(int32_t Tile, int32_t Value) {
  if (Tile < 0 || Tile >= FCompoundFile->TileCount()) FCompoundFile->RaiseInvalidFile();
  uint8_t value[4];
  TkqMemory::WriteInt32(value, 0, Value);
  Write(FatEntryPos(Tile), value, 4);
}

int32_t TkqMasterFile::HeaderInt(int32_t Offset) const { return TkqMemory::ReadInt32(FHeaderSlot->Data.get(), Offset); }

void TkqMasterFile::SetHeaderInt(int32_t Offset, int32_t Value) {
  TkqMemory::WriteInt32(FHeaderSlot->Data.get(), Offset, Value);
  // The value bypasses Write, so the flag has to be set here or Commit would pass over the header.
  FHeaderSlot->Flags.Include(fpfModified);
}

void TkqMasterFile::ReloadHeader() {
  DropAllSlots();
  // DropAllSlots has released the locked header slot as well, so the old pointer must not be used
  // again.
  FHeaderSlot = &LoadSlot(0, CF_MASTER_TILE, {fpfLocked});
  // The master file has no directory entry to take its size from; the tile count in the fresh
  // header gives it.
  FSize = MasterFileSize(HeaderInt(CF_HDR_TILE_COUNT));
}

void TkqMasterFile::Flush() {
  Commit(false);
  // Commit visits each slot once, so a tile changed again after its turn, while others were
  // written back, goes out in this second pass.
  Commit(false);
}

// ---------------------------------------------------------------------------
// TkqVirtualDirectory

TkqVirtualDirectory::TkqVirtualDirectory(TkqCompoundFileImpl& CompoundFile, TkqVirtualDirectory* Directory,
                                         int32_t DirIndex, int32_t StartPageNo, int64_t Size)
    : TkqVirtualFile(CompoundFile, Directory, DirIndex, StartPageNo, Size) {
  FIsDirectory = true;
}

// Counts free entries too, as deleting one does not shrink the directory.
int32_t TkqVirtualDirectory::EntryCount() { return static_cast<int32_t>(Size() / CF_ENTRY_SIZE); }

void TkqVirtualDirectory::ReadEntry(int32_t Index, TkqDirEntry& Entry) {
  uint8_t buffer[CF_ENTRY_SIZE];
  // An index outside the directory gives a short read and so raises the invalid-file error.
  if (Read(int64_t{Index} * CF_ENTRY_SIZE, buffer, CF_ENTRY_SIZE) != CF_ENTRY_SIZE) FCompoundFile->RaiseInvalidFile();
  DecodeDirEntry(buffer, Entry);
}

// An Index equal to EntryCount() appends and lengthens the directory by one entry.
void TkqVirtualDirectory::WriteEntry(int32_t Index, const TkqDirEntry& Entry) {
  uint8_t buffer[CF_ENTRY_SIZE];
  EncodeDirEntry(buffer, Entry);
  Write(int64_t{Index} * CF_ENTRY_SIZE, buffer, CF_ENTRY_SIZE);
}

// To continue a search, pass the last match plus one; a negative Index starts at 0.
int32_t TkqVirtualDirectory::FindEntry(const std::string& Pattern, int32_t Index) {
  TkqDirEntry entry;
  for (int32_t i = std::max(Index, 0), n = EntryCount(); i < n; ++i) {
    ReadEntry(i, entry);
    if (NameMatches(entry.Name, Pattern)) return i;
  }
  return -1;
}

int32_t TkqVirtualDirectory::AddEntry(const std::string& Name, uint8_t Attributes, int32_t FirstTile) {
  const int32_t count = EntryCount();
  int32_t index = count;
  TkqDirEntry entry;
  // Takes the first free entry; without one, index stays at count and WriteEntry appends.
  for (int32_t i = 0; i < count && index == count; ++i) {
    ReadEntry(i, entry);
    if (entry.IsFree()) index = i;
  }
  entry = TkqDirEntry{};
  entry.Name = Name.substr(0, CF_MAX_NAME);
  entry.Attributes = Attributes;
  entry.CreationTime = entry.ChangeTime = CompoundFileNow();
  entry.FirstTile = FirstTile;
  WriteEntry(index, entry);
  return index;
}

void TkqVirtualDirectory::UpdateEntry(int32_t Index, int32_t FirstTile, int64_t Size) {
  TkqDirEntry entry;
  ReadEntry(Index, entry);
  // An unchanged entry keeps its change time and leaves the directory's tile unmodified, so
  // flushing a file that was only read writes nothing here.
  if (entry.FirstTile == FirstTile && entry.Size == Size) return;
  entry.FirstTile = FirstTile;
  entry.Size = Size;
  entry.ChangeTime = CompoundFileNow();
  WriteEntry(Index, entry);
}

// Frees the entry in place, because open files refer to their entries by index and the others must
// not move. The tile chain is not released here, and afterwards the entry no longer leads to it.
void TkqVirtualDirectory::DeleteEntry(const std::string& Name) {
  const int32_t index = FindEntry(Name);
  if (index < 0) throw EInOutError(kqFormat(u"File %s not found.", {NameFromStored(Name)}));
  TkqDirEntry entry;
  ReadEntry(index, entry);
  entry.Name.clear();
  entry.Attributes = 0;
  entry.Size = 0;
  entry.FirstTile = CF_NO_TILE;
  WriteEntry(index, entry);
}

void TkqVirtualDirectory::RenameEntry(int32_t Index, const std::string& NewName) {
  TkqDirEntry entry;
  ReadEntry(Index, entry);
  entry.Name = NewName.substr(0, CF_MAX_NAME);
  WriteEntry(Index, entry);
}

bool TkqVirtualDirectory::IsEmpty() {
  TkqDirEntry entry;
  for (int32_t i = 0, n = EntryCount(); i < n; ++i) {
    ReadEntry(i, entry);
    if (!entry.IsFree()) return false;
  }
  return true;
}

// A directory without a parent keeps its size in the container header instead of an entry. That
// changes only the master's cached header, so the master file has to be flushed after this.
void TkqVirtualDirectory::Flush() {
  if (FDirectory) {
    TkqVirtualFile::Flush();
    return;
  }
  TkqMasterFile& master = FCompoundFile->MasterFile();
  if (master.HeaderInt(CF_HDR_ROOT_SIZE) != FSize) master.SetHeaderInt(CF_HDR_ROOT_SIZE, static_cast<int32_t>(FSize));
  if (!FCommitting) Commit(false);
}
