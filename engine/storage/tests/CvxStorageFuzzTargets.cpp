#include "CvxStorageFuzzTargets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "engine/storage/CvxBlobFile.h"
#include "engine/storage/CvxLocks.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqCrypt.h"
#include "engine/storage/kqFileSystem.h"
#include "testing/TempFolder.h"

namespace cvxfuzz {
namespace {

constexpr int32_t kClientHdl = 1;

// The scratch folder (in memory: every input is a file written afresh),
// its file system, a page manager of its own and the cipher of enciphered
// inputs, made on the first input.
struct TContext {
  TContext() {
    FileSystem.SetBaseDirectory(Folder.Dir());
    PageManager.RegisterClient(kClientHdl, 4096);
    TkqCryptor Cryptor;
    Cryptor.SetEncryptionMethod(emRijndael);
    Cryptor.SetKey(u"fuzz");
    Encryption = Cryptor.CreateEncryption();
  }
  TTempFolder Folder{"cvxfuzz", TTempMedium::Memory};
  TkqOSFileSystem FileSystem;
  TCvxPageManager PageManager;
  std::unique_ptr<TCvxEncryption> Encryption;
};

TContext& Context() {
  // Lives to the end of the process; its folder, in memory, goes at exit.
  static TContext* C = [] {
    TContext* Made = new TContext;
    std::atexit([] {
      std::error_code Ignored;
      std::filesystem::remove_all(Context().Folder.Path(), Ignored);
    });
    return Made;
  }();
  return *C;
}

void WriteInput(const std::string& Name, const uint8_t* Data, size_t Size) {
  std::ofstream Out(Context().Folder / Name, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
}

// A disagreement between two readers of the same bytes is a fault as much
// as a crash is: it stops the fuzzer on this input.
void Expect(bool Holds, const char* What) {
  if (Holds) return;
  std::fprintf(stderr, "fuzz target: %s\n", What);
  std::abort();
}

void ReadValue(TCvxBlockedBinaryFile& File, bool IsBlob, int32_t Block, int32_t Piece) {
  std::string Whole;
  const bool Read = File.ReadString(Block, Whole) == 0;
  const int32_t Length = IsBlob ? static_cast<TCvxBlobFile&>(File).CalcBlobLength(Block)
                                : static_cast<TCvxMemoFile&>(File).CalcMemoLength(Block);
  if (IsBlob) static_cast<TCvxBlobFile&>(File).ReadBlobType(Block);
  if (!Read || Block == 0) return;
  // The length walk refuses links the text walk takes (a legacy link's high
  // bits); where it gives a length, it must be the text's.
  Expect(Length < 0 || Length == static_cast<int32_t>(Whole.size()), "the length differs from the value read");
  TCvxValuePosition Pos;
  std::string Pieces(Whole.size(), '\0');
  for (size_t At = 0; At < Whole.size(); At += static_cast<size_t>(Piece)) {
    const int32_t Count = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(Piece), Whole.size() - At));
    Expect(File.ReadPiece(Pos, Block, static_cast<int64_t>(At), Count, reinterpret_cast<uint8_t*>(&Pieces[At])) == 0,
           "a piece of a readable value fails");
  }
  Expect(Pieces == Whole, "the pieces differ from the whole value");
  uint8_t Beyond = 0;
  Expect(File.ReadPiece(Pos, Block, static_cast<int64_t>(Whole.size()), 1, &Beyond) < 0, "a piece beyond the value");
}

}  // namespace

int FuzzBlockChains(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  TContext& C = Context();
  const bool IsBlob = (Data[0] & 1) != 0;
  const int32_t Piece = 1 + (Data[0] >> 1) * 37;
  WriteInput("f.blk", Data + 1, Size - 1);
  auto Storage = std::make_unique<TCvxClientStorage>(C.PageManager, C.FileSystem, kClientHdl, nullptr);
  Storage->SetName(u"f.blk");
  std::unique_ptr<TCvxBlockedBinaryFile> File;
  if (IsBlob)
    File = std::make_unique<TCvxBlobFile>(std::move(Storage));
  else
    File = std::make_unique<TCvxMemoFile>(std::move(Storage));
  if (File->Open(false, false) < 0) return 0;
  for (int32_t Block : {1, 2, 3, File->NextBlock(), File->LastBlock()}) ReadValue(*File, IsBlob, Block, Piece);
  TBlobBlockList List;
  int32_t Count = 0, FreeHead = 0;
  File->CreateBlockList(List, Count, FreeHead);
  Expect(List.size() <= static_cast<size_t>(std::max<int64_t>(File->FileSize() / std::max(File->BlockSize(), 1), 0)),
         "a block list longer than the file");
  File->Check();
  // A new value goes through the free list the file holds.
  const std::string Value(700, 'v');
  const int32_t New = File->WriteString(0, Value);
  if (New > 0) {
    std::string Back;
    Expect(File->ReadString(New, Back) == 0 && Back == Value, "a value written does not read back");
  }
  // Closing drops the unflushed pages; the input file stays as it was.
  return 0;
}

int FuzzRedoLog(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  TContext& C = Context();
  TCvxEncryption* Encryption = (Data[0] & 1) != 0 ? C.Encryption.get() : nullptr;
  const int32_t RecordSize = 4 + (Data[0] >> 1) * 4;
  WriteInput("r.cvxr", Data + 1, Size - 1);
  TCvxRedoLog Log(C.FileSystem, u"r", 6, false, RecordSize, Encryption);
  if (Log.Open() != 0) return 0;
  // Every entry lies before the last one, so the walk ends within the input.
  uint32_t Sum = 0;
  for (size_t Entries = 0; Log.ReadPriorAction(); ++Entries) {
    Expect(Entries <= Size, "more entries than the log has bytes");
    for (uint8_t B : Log.LastActionRecBuffer()) Sum += B;
    for (const TCvxBlobData& Value : Log.LastActionBlobs()) Sum += static_cast<uint32_t>(Value.AnsiData.size());
  }
  Log.Close();
  return static_cast<int>(Sum & 0);
}

}  // namespace cvxfuzz
