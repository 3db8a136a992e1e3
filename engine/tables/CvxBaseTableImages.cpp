// The base table's page images: a flush of a commit or a recovery writes
// many pages of the data file, and a writer killed among them leaves a file
// that is neither the old nor the new one, which no undo of the redo log can
// mend. Before the flush, the bytes of every place it overwrites (and the
// tail it cuts off) are saved beside the table and synced; the next recovery
// puts them back first and so sees the file as before the flush. Runs on the
// table's session thread, inside its commit or recovery.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/foundation/kqByteBuffer.h"
#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqUtils.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxBaseTable.h"
#include "platform/os/OsFile.h"

namespace {

// Layout, little-endian: the data file's size before the flush (int64), the
// image count (int32), the content end (int64) and check (uint32) of the
// armed log the images belong to; each image as its position (int64), its
// size (int32) and its bytes; then the trailer, a CRC-32 of all before it
// and the mark. A file without the mark was never complete, so its flush
// never began. A commit saves its images before it arms its log, body and
// trailer in one sync, since a log armed on the disk then means whole
// images; a recovery's flush, whose log is armed already, syncs the body
// before it writes the trailer. Images of another log (left by an earlier
// commit whose file did not go for good) are never put back. Files of the
// earlier form (the old mark, no log) are still read.
constexpr uint32_t kImagesMark = 0x4A504444;
constexpr uint32_t kImagesMarkUnbound = 0x4A504443;
constexpr int32_t kHeadSize = 24;
constexpr int32_t kUnboundHeadSize = 12;
constexpr int32_t kImageHeadSize = 12;
constexpr int32_t kTrailerSize = 8;
// No page is larger; the tail a flush cuts off is saved in parts this big.
constexpr int32_t kMaxImageSize = 1 << 24;
// Images collect in memory up to this size before they are written.
constexpr size_t kWriteChunk = size_t{1} << 20;
// The most room a writer takes at once, and keeps for the next commit's
// images: a write's worth and the part that ends it. A room grown past it
// (by a large tail part) is not kept.
constexpr size_t kKeptRoom = 2 * kWriteChunk;
constexpr int16_t kErrRead = 2;
constexpr int16_t kErrWrite = 3;
constexpr int16_t kErrDamaged = 134;

// The images file, open; closed when it goes. Failures raise ECvxEngine
// naming the file. Its size is asked of the file system only where the
// caller does not know it (Size -1): no other handle changes the file while
// this one is open.
class TImagesFile {
 public:
  TImagesFile(TkqFileSystem& Fs, const std::u16string& Name, int32_t Handle, int64_t Size = -1)
      : FFs(Fs), FName(Name), FHandle(Handle), FSize(Size) {}
  ~TImagesFile() {
    if (FHandle >= 0) FFs.CloseFile(FHandle);
  }
  TImagesFile(const TImagesFile&) = delete;
  TImagesFile& operator=(const TImagesFile&) = delete;

  void Write(int64_t Pos, const void* Data, size_t Count) {
    if (FFs.FileWrite(FHandle, Pos, Data, static_cast<int32_t>(Count)) != static_cast<int32_t>(Count)) {
      FSize = -1;
      Fail();
    }
    if (FSize >= 0) FSize = std::max(FSize, Pos + static_cast<int64_t>(Count));
  }
  bool Read(int64_t Pos, void* Data, int32_t Count) { return FFs.FileRead(FHandle, Pos, Data, Count) == Count; }
  void Sync() {
    if (!FFs.FileSync(FHandle)) Fail();
  }
  int64_t Size() {
    if (FSize < 0) FSize = FFs.GetFileSize(FHandle);
    return FSize;
  }
  // Cuts off what lies past End (left by the file's earlier content).
  void CutAt(int64_t End) {
    if (Size() > End) {
      FSize = -1;
      FFs.SetFileSize(FHandle, End);
      FSize = End;
    }
  }
  [[noreturn]] void Fail(int16_t Code = kErrWrite) const { throw ECvxEngine(Code, TkqFormatArgs{FName}); }
  [[noreturn]] void Damaged() const { Fail(kErrDamaged); }
  // The handle, left open for the caller.
  int32_t Release() { return std::exchange(FHandle, -1); }

 private:
  TkqFileSystem& FFs;
  std::u16string FName;
  int32_t FHandle;
  int64_t FSize;  // -1 while not known
};

// Appends the file's parts in order, keeping their CRC. A part is filled in
// place (an image is read straight into the bytes to be written). The parts
// wait in Room, which is emptied first: what an earlier writer left in it is
// never written. Room grows at once to Need bytes when it has less, so
// that it copies nothing while the parts come.
class TImagesWriter {
 public:
  TImagesWriter(TImagesFile& File, TkqByteBuffer& Room, size_t Need) : FFile(File), FPending(Room) {
    FPending.Clear();
    if (Need > FPending.Room()) {
      FPending.Append(Need);
      FPending.Clear();
    }
  }
  // A room grown past the bound goes, written or not.
  ~TImagesWriter() {
    if (FPending.Room() > kKeptRoom) FPending = TkqByteBuffer();
  }
  TImagesWriter(const TImagesWriter&) = delete;
  TImagesWriter& operator=(const TImagesWriter&) = delete;

  // Room for the next part, Count bytes, which the caller fills before
  // Filled(Part, Count).
  uint8_t* Append(size_t Count) { return FPending.Append(Count); }
  // The part appended at Part is filled.
  void Filled(const uint8_t* Part, size_t Count) {
    FCrc = Crc32(FCrc, Part, Count);
    if (FPending.Size() >= kWriteChunk) Write();
  }
  void Put(const uint8_t* Data, size_t Count) {
    uint8_t* Part = Append(Count);
    std::memcpy(Part, Data, Count);
    Filled(Part, Count);
  }
  void Write() {
    if (FPending.Empty()) return;
    FFile.Write(FPos, FPending.Data(), FPending.Size());
    FPos += static_cast<int64_t>(FPending.Size());
    FPending.Clear();
  }
  // The trailer, with a sync of the rest before it when BodyFirst, then a
  // sync of the file.
  void Finish(bool BodyFirst) {
    Write();
    if (BodyFirst) FFile.Sync();
    uint8_t Trailer[kTrailerSize];
    TkqMemory::WriteInt32(Trailer, 0, static_cast<int32_t>(FCrc));
    TkqMemory::WriteInt32(Trailer, 4, static_cast<int32_t>(kImagesMark));
    FFile.Write(FPos, Trailer, kTrailerSize);
    FFile.CutAt(FPos + kTrailerSize);
    FFile.Sync();
  }

 private:
  TImagesFile& FFile;
  int64_t FPos = 0;
  uint32_t FCrc = 0;
  TkqByteBuffer& FPending;  // the parts after FPos, not yet written
};

// One image as stored.
struct TImage {
  int64_t Place = 0;
  int32_t Size = 0;
  int64_t BytesAt = 0;  // in the images file
};

// The images of a complete file, checked against the file and the data
// file before any is used: in order, inside the file, each inside the data
// file as it was, the CRC right. Complete is false for a file without its
// mark; a marked file that fails a check is damaged.
struct TImagesContent {
  bool Complete = false;
  int64_t OldSize = 0;
  std::vector<TImage> Images;
};

// LogEnd and LogCheck name the armed log being undone: images of another
// count as incomplete.
TImagesContent ReadImages(TImagesFile& File, int64_t DataFileSize, int64_t LogEnd, uint32_t LogCheck) {
  TImagesContent Content;
  const int64_t End = File.Size();
  uint8_t Trailer[kTrailerSize];
  if (End < kUnboundHeadSize + kTrailerSize || !File.Read(End - kTrailerSize, Trailer, kTrailerSize)) return Content;
  const uint32_t Mark = static_cast<uint32_t>(TkqMemory::ReadInt32(Trailer, 4));
  const bool Bound = Mark == kImagesMark;
  const int32_t HeadSize = Bound ? kHeadSize : kUnboundHeadSize;
  const int64_t BodyEnd = End - kTrailerSize;
  if ((!Bound && Mark != kImagesMarkUnbound) || BodyEnd < HeadSize) return Content;
  uint8_t Head[kHeadSize];
  if (!File.Read(0, Head, HeadSize)) File.Fail(kErrRead);
  if (Bound && (TkqMemory::ReadInt64(Head, 12) != LogEnd || static_cast<uint32_t>(TkqMemory::ReadInt32(Head, 20)) != LogCheck))
    return Content;
  Content.Complete = true;
  uint32_t Crc = Crc32(0, Head, static_cast<size_t>(HeadSize));
  Content.OldSize = TkqMemory::ReadInt64(Head, 0);
  const int32_t Count = TkqMemory::ReadInt32(Head, 8);
  if (Content.OldSize < 0 || Count < 0 || Count > (BodyEnd - HeadSize) / kImageHeadSize) File.Damaged();
  int64_t Pos = HeadSize, HighestEnd = 0;
  std::vector<uint8_t> Bytes;
  for (int32_t No = 0; No < Count; ++No) {
    uint8_t ImageHead[kImageHeadSize];
    if (!File.Read(Pos, ImageHead, kImageHeadSize)) File.Fail(kErrRead);
    const TImage Image{TkqMemory::ReadInt64(ImageHead, 0), TkqMemory::ReadInt32(ImageHead, 8), Pos + kImageHeadSize};
    if (Image.Size <= 0 || Image.Size > kMaxImageSize || Image.Place < 0 ||
        Image.Place > Content.OldSize - Image.Size || Image.BytesAt > BodyEnd - Image.Size)
      File.Damaged();
    Bytes.resize(static_cast<size_t>(Image.Size));
    if (!File.Read(Image.BytesAt, Bytes.data(), Image.Size)) File.Fail(kErrRead);
    Crc = Crc32(Crc32(Crc, ImageHead, kImageHeadSize), Bytes.data(), Bytes.size());
    HighestEnd = std::max(HighestEnd, Image.Place + Image.Size);
    Content.Images.push_back(Image);
    Pos = Image.BytesAt + Image.Size;
  }
  // A file longer than the flush left it only comes back to its old size
  // through a saved tail, which ends there.
  if (Pos != BodyEnd || static_cast<uint32_t>(TkqMemory::ReadInt32(Trailer, 0)) != Crc ||
      Content.OldSize > std::max(DataFileSize, HighestEnd))
    File.Damaged();
  return Content;
}

}  // namespace

std::u16string TCvxBaseTable::PageImagesName() {
  return RedoLogBaseName() + CvxFileExt(TCvxFileKind::PageImages, FLevel, IsRelFile);
}

void TCvxBaseTable::SavePageImages(bool KeepOpen) {
  // Kept from a flush of this commit that failed: they hold the file as it
  // was before any of its pages was written.
  if (FPageImagesKept) return;
  TCvxClientStorage& Storage = FDataFile->Storage();
  TkqFileSystem& Fs = FDataFile->FileSystem();
  const std::u16string Name = PageImagesName();
  const int64_t OldSize = Storage.FileSizeDirect();
  const TCvxClientStorage::TFlushPlan Plan = Storage.FlushPlan();
  // The places below the old end, and the tail the flush would cut off.
  std::vector<std::pair<int64_t, int32_t>> Places;
  for (const auto& [Place, Size] : Plan.Places)
    if (Place < OldSize) Places.emplace_back(Place, static_cast<int32_t>(std::min<int64_t>(Size, OldSize - Place)));
  for (int64_t Place = Plan.FileSize; Place < OldSize; Place += kMaxImageSize)
    Places.emplace_back(Place, static_cast<int32_t>(std::min<int64_t>(kMaxImageSize, OldSize - Place)));
  // Written even without places: a new file takes the place of any that an
  // earlier failure left behind. The file the last commit kept is written
  // over in place, so that its size and blocks mostly stay as they are:
  // until the sync its bytes are a mix, which no recovery reads as long as
  // the log is not armed. Under an armed log it is emptied first.
  const bool BodyFirst = !FRedoLog || FRedoLog->Armed();
  const std::string Kept = std::move(FKeptImagesStamp);
  FKeptImagesStamp.clear();
  int32_t Handle = Kept.empty() ? -1 : Fs.OpenFile(Name, OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE);
  FImagesNamed = Handle >= 0 && Fs.FileStamp(Handle) == Kept;
  if (Handle < 0) Handle = Fs.CreateFile(Name);
  if (Handle < 0) throw ECvxEngine(kErrWrite, TkqFormatArgs{Name});
  TImagesFile File(Fs, Name, Handle, FImagesNamed ? FKeptImagesSize : -1);
  if (BodyFirst) File.CutAt(0);
  size_t Need = kHeadSize;
  for (const auto& [Place, Size] : Places) Need += kImageHeadSize + static_cast<size_t>(Size);
  TImagesWriter Writer(File, FImagesRoom, std::min(Need, kKeptRoom));
  uint8_t Head[kHeadSize];
  TkqMemory::WriteInt64(Head, 0, OldSize);
  TkqMemory::WriteInt32(Head, 8, static_cast<int32_t>(Places.size()));
  TkqMemory::WriteInt64(Head, 12, FImagesLogEnd);
  TkqMemory::WriteInt32(Head, 20, static_cast<int32_t>(FImagesLogCheck));
  Writer.Put(Head, kHeadSize);
  for (const auto& [Place, Size] : Places) {
    const size_t Count = static_cast<size_t>(kImageHeadSize + Size);
    uint8_t* Image = Writer.Append(Count);
    TkqMemory::WriteInt64(Image, 0, Place);
    TkqMemory::WriteInt32(Image, 8, Size);
    if (Storage.ReadDirect(Place, Image + kImageHeadSize, Size) != Size)
      throw ECvxEngine(kErrWrite, TkqFormatArgs{FStdName});
    Writer.Filled(Image, Count);
  }
  Writer.Finish(BodyFirst);
  FPageImagesKept = true;
  if (!KeepOpen) return;
  FImagesSize = File.Size();
  FImagesHandle = File.Release();
}

// The mark goes before the name. Neither needs to reach the disk where
// images that come back after a power loss belong to a log that has ended.
// A commit that writes memo or blob blocks after the drop makes the mark's
// clearing durable first (Durably): images that came back then would put
// old records over blocks the commit may have reused for other values. Frees
// alone count too: a freed chain's last block then links on into the free
// list, and chains freed together into each other, so the chains of records
// put back would run into free blocks that the next values take. A commit's
// file whose name is durable is kept for the next commit.
void TCvxBaseTable::DropPageImages(bool Durably) {
  if (!FPageImagesKept) return;
  TkqFileSystem& Fs = FDataFile->FileSystem();
  const std::u16string Name = PageImagesName();
  const bool Keep = FRedoLog && FImagesNamed;
  {
    int32_t Handle = std::exchange(FImagesHandle, -1);
    const int64_t Size = Handle < 0 ? -1 : std::exchange(FImagesSize, -1);
    if (Handle < 0) Handle = Fs.OpenFile(Name, OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE);
    if (Handle < 0) throw ECvxEngine(kErrWrite, TkqFormatArgs{Name});
    TImagesFile File(Fs, Name, Handle, Size);
    const int64_t End = File.Size();
    const uint8_t Cleared[4] = {};
    if (End >= kTrailerSize) File.Write(End - 4, Cleared, 4);
    if (Durably) File.Sync();
    if (Keep) {
      FKeptImagesStamp = Fs.FileStamp(Handle);
      FKeptImagesSize = End;
    }
  }
  FPageImagesKept = false;
  // A name left behind holds no mark: the next recovery drops it.
  if (!Keep) Fs.DeleteFile(Name);
}

void TCvxBaseTable::CloseHeldImages() {
  FImagesSize = -1;
  if (FImagesHandle >= 0) FDataFile->FileSystem().CloseFile(std::exchange(FImagesHandle, -1));
}

void TCvxBaseTable::DropKeptFiles() {
  if (!FDataFile) return;
  TkqFileSystem& Fs = FDataFile->FileSystem();
  const std::pair<std::u16string, std::string*> Files[] = {{MakeRedoLog()->FileName(), &FKeptLogStamp},
                                                           {PageImagesName(), &FKeptImagesStamp}};
  for (const auto& [Name, Stamp] : Files) {
    if (Stamp->empty()) continue;
    const int32_t Handle = Fs.OpenFile(Name, OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE);
    const bool Ours = Handle >= 0 && Fs.FileStamp(Handle) == TCvxRedoLog::KeptFileStamp(*Stamp);
    if (Handle >= 0) Fs.CloseFile(Handle);
    if (Ours) Fs.DeleteFile(Name);
    Stamp->clear();
  }
}

bool TCvxBaseTable::RestorePageImages() {
  NoteRecordsChange();
  TkqFileSystem& Fs = FDataFile->FileSystem();
  const std::u16string Name = PageImagesName();
  const int32_t Handle = Fs.OpenFile(Name, OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE);
  if (Handle < 0) {
    FPageImagesKept = false;
    return false;
  }
  bool Restored = false;
  {
    TImagesFile File(Fs, Name, Handle);
    TCvxClientStorage& Storage = FDataFile->Storage();
    const TImagesContent Content = ReadImages(File, Storage.FileSizeDirect(), FImagesLogEnd, FImagesLogCheck);
    if (Content.Complete) {
      std::vector<uint8_t> Bytes;
      for (const TImage& Image : Content.Images) {
        Bytes.resize(static_cast<size_t>(Image.Size));
        if (!File.Read(Image.BytesAt, Bytes.data(), Image.Size) ||
            Storage.WriteDirect(Image.Place, Bytes.data(), Image.Size) != Image.Size)
          throw ECvxEngine(kErrWrite, TkqFormatArgs{FStdName});
      }
      Storage.SetFileSizeDirect(Content.OldSize);
      if (Storage.FileSizeDirect() != Content.OldSize) throw ECvxEngine(kErrWrite, TkqFormatArgs{FStdName});
      Storage.Sync();
      FPageImagesKept = true;
      Restored = true;
    }
  }
  if (Restored) {
    DropPageImages();
  } else {
    FPageImagesKept = false;
    Fs.DeleteFile(Name);
  }
  return Restored;
}
