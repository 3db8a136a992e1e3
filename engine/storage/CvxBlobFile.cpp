#include "engine/storage/CvxBlobFile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <exception>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/foundation/kqByteBuffer.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqCrypt.h"

namespace {

constexpr uint8_t CR = 13;
constexpr uint8_t LF = 10;
constexpr uint8_t EOF_MARK = 26;

// The bytes that end a run of plain text: the text's end and line ends.
constexpr std::array<bool, 256> kTextStops = [] {
  std::array<bool, 256> stops{};
  stops[0] = stops[EOF_MARK] = stops[CR] = stops[LF] = true;
  return stops;
}();

// The length of the run of plain text at P, at most N bytes: sixty-four,
// then thirty-two bytes are tested at a time where the processor compares
// sixteen at once, the last ones in a group that overlaps bytes found plain
// already. Every stop is below 27, so only groups holding such a byte are
// compared with each stop; the least of four loads holds one where any of
// them does.
size_t PlainRun(const uint8_t* P, size_t N) {
  static_assert(CR < EOF_MARK && LF < EOF_MARK);
  size_t n = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), eof = _mm_set1_epi8(EOF_MARK), cr = _mm_set1_epi8(CR),
                lf = _mm_set1_epi8(LF);
  const auto load = [](const uint8_t* At) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(At)); };
  const auto low = [&](const __m128i w) { return _mm_cmpeq_epi8(_mm_min_epu8(w, eof), w); };
  const auto stops = [&](const __m128i w) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(w, zero), _mm_cmpeq_epi8(w, eof)), _mm_or_si128(_mm_cmpeq_epi8(w, cr), _mm_cmpeq_epi8(w, lf)))));
  };
  for (; N - n >= 64; n += 64) {
    const __m128i a = load(P + n), b = load(P + n + 16), c = load(P + n + 32), d = load(P + n + 48);
    if (!_mm_movemask_epi8(low(_mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d))))) continue;
    const uint64_t hits = uint64_t{stops(a)} | uint64_t{stops(b)} << 16 | uint64_t{stops(c)} << 32 |
                          uint64_t{stops(d)} << 48;
    if (hits) return n + static_cast<size_t>(std::countr_zero(hits));
  }
  for (; N - n >= 32; n += 32) {
    const __m128i w = load(P + n), v = load(P + n + 16);
    if (!_mm_movemask_epi8(_mm_or_si128(low(w), low(v)))) continue;
    if (const unsigned hits = stops(w) | stops(v) << 16) return n + std::countr_zero(hits);
  }
  if (N - n >= 16) {
    const __m128i w = load(P + n);
    if (const unsigned hits = stops(w)) return n + std::countr_zero(hits);
    n += 16;
  }
  if (N >= 16 && n < N) {
    const size_t Last = N - 16;
    const unsigned hits = stops(load(P + Last)) >> (n - Last);
    return hits ? n + std::countr_zero(hits) : N;
  }
#endif
  while (n < N && !kTextStops[P[n]]) ++n;
  return n;
}

int32_t LinkOf(const uint8_t* Block) { return TkqMemory::ReadInt32(Block, TBlobBlock::Link); }
void SetLink(uint8_t* Block, int32_t Link) { TkqMemory::WriteInt32(Block, TBlobBlock::Link, Link); }

// Whether a text holds a byte that ends stored texts.
bool HoldsTextEnd(const char* S, size_t Size) {
  return std::memchr(S, 0, Size) != nullptr || std::memchr(S, EOF_MARK, Size) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// TCvxBlockedBinaryFile

TCvxBlockedBinaryFile::TCvxBlockedBinaryFile(std::unique_ptr<TCvxClientStorage> Storage)
    : TCvxBlockedBinaryFile(std::move(Storage), 0) {}

TCvxBlockedBinaryFile::TCvxBlockedBinaryFile(std::unique_ptr<TCvxClientStorage> Storage, int32_t FixedSize)
    : FStorage(std::move(Storage)), FFixedBlockSize(FixedSize > 0), FBlockSize(FixedSize) {}

TCvxBlockedBinaryFile::~TCvxBlockedBinaryFile() { Close(); }

void TCvxBlockedBinaryFile::SetBlockSize(int32_t Value) {
  if (!FFixedBlockSize) FBlockSize = Value;
}

int64_t TCvxBlockedBinaryFile::FileSize() const { return FStorage->Size(); }

bool TCvxBlockedBinaryFile::IsOpen() const { return FStorage->IsOpen(); }

void TCvxBlockedBinaryFile::AllocateBuffers() {
  FWorkBlock.assign(FBlockSize, 0);
  FTempBlock.assign(FBlockSize, 0);
}

int16_t TCvxBlockedBinaryFile::NewFile() {
  FDamaged = false;
  FHeaderUnread = false;
  FHeaderPage.reset();
  if (FBlockSize == 0) FBlockSize = CVX_ZERO_BLOB_BLOCK_SIZE;
  if (!ValidBlockSize()) return CVX_BLOB_WRITE_ERROR;
  try {
    FStorage->SetPageSize(FBlockSize);
    FStorage->NewStorage();
    FStorage->AllowTailWrites();
    FPage = FStorage->CreatePageSite();
    FPage->InitPage(0);
  } catch (const std::exception&) {
    FHeaderPage.reset();
    FPage.reset();
    if (FStorage->IsOpen()) FStorage->Close();
    return CVX_BLOB_WRITE_ERROR;
  }
  FNextBlock = 1;
  FLastBlock = 0;
  AllocateBuffers();
  return WriteHeader();
}

int16_t TCvxBlockedBinaryFile::Open(bool ReadOnly, bool Exclusive) {
  FDamaged = false;
  FHeaderUnread = false;
  FHeaderPage.reset();
  try {
    FStorage->Open(ReadOnly, Exclusive);
    // Nothing past the header's last block is read: a transaction's new
    // blocks may wait in the file's tail rather than the spill file.
    FStorage->AllowTailWrites();
    FPage = FStorage->CreatePageSite();
    ReadHeader();
    if (!ValidBlockSize()) {
      FDamaged = true;
      return 0;
    }
    FPage->UnloadPage();
    FStorage->SetPageSize(FBlockSize);
    FPage->LoadPage(0);
    CheckHeader();
  } catch (const std::exception&) {
    FHeaderPage.reset();
    FPage.reset();
    if (FStorage->IsOpen()) FStorage->Close();
    return CVX_BLOB_READ_ERROR;
  }
  AllocateBuffers();
  return 0;
}

void TCvxBlockedBinaryFile::Close() {
  FHeaderPage.reset();
  FPage.reset();
  if (FStorage->IsOpen()) FStorage->Close();
  FWorkBlock.clear();
  FTempBlock.clear();
}

void TCvxBlockedBinaryFile::Flush() { FStorage->Flush(); }

void TCvxBlockedBinaryFile::Sync() { FStorage->Sync(); }
void TCvxBlockedBinaryFile::StartSync() { FStorage->StartSync(); }
bool TCvxBlockedBinaryFile::HasUnwrittenChanges() const { return FStorage && FStorage->HasUnwrittenChanges(); }

void TCvxBlockedBinaryFile::Undo() {
  FHeaderUnread = true;
  FStorage->Undo();
  ReadHeaderAgain();
}

void TCvxBlockedBinaryFile::Update() {
  FHeaderUnread = true;
  FStorage->Invalidate();
  ReadHeaderAgain();
}

// Once the pages are dropped the copy of the header may be a dropped
// change's (a free-list head naming a chain in use, blocks past the file):
// when the header cannot be read again it is read before the next value is
// read or written, which fails while it cannot be.
void TCvxBlockedBinaryFile::ReadHeaderAgain() {
  ReadHeader();
  FHeaderUnread = false;
  CheckHeader();
}

int16_t TCvxBlockedBinaryFile::HeaderRead() {
  if (!FHeaderUnread) return 0;
  try {
    ReadHeaderAgain();
  } catch (const std::exception&) {
    return CVX_BLOB_READ_ERROR;
  }
  return 0;
}

// The header's block numbers bound every chain walk and the next
// allocation: numbers beyond the file's blocks mark it damaged (writes are
// then refused), and the walks stay bounded by the blocks the file holds.
void TCvxBlockedBinaryFile::CheckHeader() {
  if (!ValidBlockSize()) {
    FDamaged = true;
    return;
  }
  const int64_t Blocks = FileSize() / FBlockSize;
  if (Blocks < FNextBlock || FLastBlock < 0 || FLastBlock >= Blocks || FLastBlock > CVX_MAX_BLOCK_NO) FDamaged = true;
}

int32_t TCvxBlockedBinaryFile::ChainLimit() const { return ChainLimitFor(FileSize()); }

int32_t TCvxBlockedBinaryFile::ChainLimitFor(int64_t FileBytes) const {
  if (!ValidBlockSize()) return 0;
  return static_cast<int32_t>(std::clamp<int64_t>(FileBytes / FBlockSize - 1, 0, std::max(FLastBlock, 0)));
}

void TCvxBlockedBinaryFile::UpdateDir() { FStorage->UpdateDir(); }

void TCvxBlockedBinaryFile::ReadHeader() {
  FPage->LoadPage(0);
  FNextBlock = FPage->ReadInt32(TBlobBlock::NextBlock);
  FLastBlock = FPage->ReadInt32(TBlobBlock::LastBlock);
  if (FFixedBlockSize) return;
  FBlockSize = FPage->ReadInt32(TBlobBlock::BlockSize);
  if (FBlockSize == 0) FBlockSize = CVX_ZERO_BLOB_BLOCK_SIZE;
}

// Loading the header page is a read, whose failure is the read's.
int16_t TCvxBlockedBinaryFile::WriteHeader() {
  try {
    if (!FHeaderPage) FHeaderPage = FStorage->CreatePageSite();
    FHeaderPage->LoadPage(0);
  } catch (const std::exception&) {
    return CVX_BLOB_READ_ERROR;
  }
  try {
    // The three numbers lie side by side: one copy marks the page once.
    static_assert(TBlobBlock::LastBlock == TBlobBlock::NextBlock + 4 && TBlobBlock::BlockSize == TBlobBlock::NextBlock + 8);
    uint8_t Header[12];
    TkqMemory::WriteInt32(Header, 0, FNextBlock);
    TkqMemory::WriteInt32(Header, 4, FLastBlock);
    TkqMemory::WriteInt32(Header, 8, FBlockSize);
    FHeaderPage->CopyFrom(Header, 0, TBlobBlock::NextBlock, sizeof Header);
  } catch (const std::exception&) {
    return CVX_BLOB_WRITE_ERROR;
  }
  return 0;
}

int16_t TCvxBlockedBinaryFile::Empty() {
  FNextBlock = 1;
  FLastBlock = 0;
  int16_t Result = WriteHeader();
  if (Result < 0) return Result;
  try {
    FStorage->SetPageCount(1);
  } catch (const std::exception&) {
    return CVX_BLOB_WRITE_ERROR;
  }
  return 0;
}

void TCvxBlockedBinaryFile::Assign(const TCvxBlockedBinaryFile& Other) {
  FEncryption = Other.FEncryption;
  FFixedBlockSize = Other.FFixedBlockSize;
  FBlockSize = Other.FBlockSize;
  FDamaged = Other.FDamaged;
}

int32_t TCvxBlockedBinaryFile::CopyFrom(TCvxBlockedBinaryFile& Other, int32_t BlockIdx) {
  std::string Value;
  int16_t Result = Other.ReadString(BlockIdx, Value);
  if (Result < 0) return Result;
  return WriteString(0, Value);
}

int16_t TCvxBlockedBinaryFile::ReadBlock(int32_t BlockNo, uint8_t* Block) {
  if (!ValidBlockSize()) return CVX_BLOB_READ_ERROR;
  try {
    FPage->LoadPage(BlockNo);
    FPage->CopyTo(0, Block, 0, FBlockSize);
  } catch (const std::exception&) {
    return CVX_BLOB_READ_ERROR;
  }
  if (FEncryption) FEncryption->DecryptBlock(Block, FBlockSize);
  return 0;
}

const uint8_t* TCvxBlockedBinaryFile::ViewBlock(int32_t BlockNo, int16_t& Result) {
  Result = 0;
  if (FEncryption && FEncryption->ChangesData()) {
    Result = ReadBlock(BlockNo, FTempBlock.data());
    return Result < 0 ? nullptr : FTempBlock.data();
  }
  Result = CVX_BLOB_READ_ERROR;
  if (!ValidBlockSize()) return nullptr;
  try {
    FPage->LoadPage(BlockNo);
    const uint8_t* Block = FPage->View(0, FBlockSize);
    Result = 0;
    return Block;
  } catch (const std::exception&) {
    return nullptr;
  }
}

int16_t TCvxBlockedBinaryFile::WriteBlock(int32_t BlockNo, uint8_t* Block) {
  if (!ValidBlockSize()) return CVX_BLOB_WRITE_ERROR;
  // An encryption that leaves blocks as they are is not called.
  const bool Ciphers = FEncryption && FEncryption->ChangesData();
  if (Ciphers) FEncryption->EncryptBlock(Block, FBlockSize);
  int16_t Result = 0;
  try {
    if (BlockNo > FLastBlock)
      FPage->InitPage(BlockNo);
    else
      FPage->LoadPage(BlockNo);
    FPage->CopyFrom(Block, 0, 0, FBlockSize);
  } catch (const ECvxPMReadFailed&) {
    // Binding the block reads its tile when the file holds it.
    Result = CVX_BLOB_READ_ERROR;
  } catch (const std::exception&) {
    Result = CVX_BLOB_WRITE_ERROR;
  }
  if (Ciphers) FEncryption->DecryptBlock(Block, FBlockSize);
  return Result;
}

bool TCvxBlockedBinaryFile::ContinuesAt(const TCvxValuePosition& Pos, int32_t BlockIdx, int64_t Start) const {
  return Pos.First == BlockIdx && Start >= Pos.Offset && Pos.ChangeCount == FStorage->ChangeCount();
}

void TCvxBlockedBinaryFile::BeginPosition(TCvxValuePosition& Pos, int32_t BlockIdx, int32_t BlockNo,
                                          int32_t InBlock) const {
  Pos = TCvxValuePosition{};
  Pos.First = BlockIdx;
  Pos.ChangeCount = FStorage->ChangeCount();
  Pos.BlockNo = BlockNo;
  Pos.InBlock = InBlock;
}

int16_t TCvxBlockedBinaryFile::LosePosition(TCvxValuePosition& Pos, int16_t Code) {
  Pos = TCvxValuePosition{};
  return Code;
}

int16_t TCvxBlockedBinaryFile::MarkDamaged(int16_t Code) {
  FDamaged = true;
  return Code;
}

void TCvxBlockedBinaryFile::SetAppendOnly(bool Value) {
  FAppendOnly = Value;
  if (!Value || !FStorage->IsOpen() || !ValidBlockSize()) return;
  FLastBlock = std::max<int32_t>(FLastBlock, static_cast<int32_t>(FileSize() / FBlockSize) - 1);
  FNextBlock = FLastBlock + 1;
  FDamaged = false;
  WriteHeader();
}

int16_t TCvxBlockedBinaryFile::RebuildFreeList(const std::vector<bool>& Used) {
  if (const int16_t Read = HeaderRead(); Read < 0) return Read;
  if (FDamaged) return CVX_BLOB_DAMAGED;
  assert(Used.size() == static_cast<size_t>(FLastBlock) + 1);
  // The list ends in the number the next new block gets.
  int32_t Next = FLastBlock + 1;
  for (int32_t BlockNo = FLastBlock; BlockNo >= 1; --BlockNo) {
    if (Used[static_cast<size_t>(BlockNo)]) continue;
    if (int16_t Result = ReadBlock(BlockNo, FTempBlock.data()); Result < 0) return Result;
    if (LinkOf(FTempBlock.data()) != Next) {
      SetLink(FTempBlock.data(), Next);
      if (int16_t Result = WriteBlock(BlockNo, FTempBlock.data()); Result < 0) return Result;
    }
    Next = BlockNo;
  }
  FNextBlock = Next;
  return WriteHeader();
}

int32_t TCvxBlockedBinaryFile::AllocateBlock(uint8_t* Block, bool IsLast) {
  if (FNextBlock > CVX_MAX_BLOCK_NO || FLastBlock >= CVX_MAX_BLOCK_NO) return CVX_BLOB_FILE_FULL;
  if (FNextBlock < 0 || FNextBlock > FLastBlock) {
    int32_t BlockNo = FLastBlock + 1;
    SetLink(Block, IsLast ? CVX_LAST_LINK : FLastBlock + 2);
    int16_t Result = WriteBlock(BlockNo, Block);
    if (Result < 0) return Result;
    FLastBlock = BlockNo;
    FNextBlock = FLastBlock + 1;
    return BlockNo;
  }
  int16_t Result = ReadBlock(FNextBlock, FTempBlock.data());
  if (Result < 0) return Result;
  int32_t FreeLink = LinkOf(FTempBlock.data());
  if (Result = TakeFree(FreeLink); Result < 0) return Result;
  int32_t BlockNo = FNextBlock;
  SetLink(Block, IsLast ? CVX_LAST_LINK : FreeLink);
  Result = WriteBlock(BlockNo, Block);
  if (Result < 0) return Result;
  FNextBlock = FreeLink;
  return BlockNo;
}

int16_t TCvxBlockedBinaryFile::TakeFree(int32_t FreeLink) {
  if (FreeLink < 1 || FreeLink > FLastBlock + 1) {
    FNextBlock = FLastBlock + 1;
    return MarkDamaged(CVX_BLOB_DAMAGED);
  }
  if (FTakenFree.empty()) FTakenFree.assign(static_cast<size_t>(FLastBlock) + 1, false);
  if (FTakenFree[static_cast<size_t>(FNextBlock)]) {
    FNextBlock = FLastBlock + 1;
    return MarkDamaged(CVX_BLOB_DAMAGED);
  }
  FTakenFree[static_cast<size_t>(FNextBlock)] = true;
  return 0;
}

// The same steps as AllocateBlock with the same failures: a new block is
// created, a free one is loaded and its link checked before anything is
// written; only then do the numbers move on.
int32_t TCvxBlockedBinaryFile::TakeBlockInPlace(uint8_t*& Block, int32_t& Link) {
  assert(!(FEncryption && FEncryption->ChangesData()));
  if (FNextBlock > CVX_MAX_BLOCK_NO || FLastBlock >= CVX_MAX_BLOCK_NO) return CVX_BLOB_FILE_FULL;
  if (!ValidBlockSize()) return CVX_BLOB_WRITE_ERROR;
  if (FNextBlock < 0 || FNextBlock > FLastBlock) {
    const int32_t BlockNo = FLastBlock + 1;
    try {
      FPage->InitPage(BlockNo);
      Block = FPage->WriteSpan(0, FBlockSize);
    } catch (const ECvxPMReadFailed&) {
      return CVX_BLOB_READ_ERROR;
    } catch (const std::exception&) {
      return CVX_BLOB_WRITE_ERROR;
    }
    Link = FLastBlock + 2;
    FLastBlock = BlockNo;
    FNextBlock = FLastBlock + 1;
    return BlockNo;
  }
  int32_t FreeLink;
  try {
    FPage->LoadPage(FNextBlock);
    FreeLink = LinkOf(FPage->View(0, FBlockSize));
  } catch (const std::exception&) {
    return CVX_BLOB_READ_ERROR;
  }
  if (const int16_t Result = TakeFree(FreeLink); Result < 0) return Result;
  const int32_t BlockNo = FNextBlock;
  try {
    Block = FPage->WriteSpan(0, FBlockSize);
  } catch (const ECvxPMReadFailed&) {
    return CVX_BLOB_READ_ERROR;
  } catch (const std::exception&) {
    return CVX_BLOB_WRITE_ERROR;
  }
  Link = FreeLink;
  FNextBlock = FreeLink;
  return BlockNo;
}

void TCvxBlockedBinaryFile::TChainBound::Note(const TCvxBlockedBinaryFile& File) {
  SeenBytes = File.FPage->StorageSizeSeen();
  LastStep = std::max(File.FLastBlock, 0);
  BlockSize = File.FBlockSize;
}

void TCvxBlockedBinaryFile::NoteReadEnd(int32_t First, int32_t Last) {
  FReadEnd = TChainEnd{First, Last, FStorage->ChangeCount()};
}

int32_t TCvxBlockedBinaryFile::FindChainEnd(int32_t BlockIdx) {
  if (FVersion < 5) return FreeBlockChain(BlockIdx);
  // A chain read whole since the last change of the storage ends where that
  // read found it: the walk below would visit the same blocks.
  if (BlockIdx == FReadEnd.First && BlockIdx > 0 && FReadEnd.ChangeCount == FStorage->ChangeCount())
    return FReadEnd.Last;
  // A chain visits each block at most once; a longer walk is a cycle. Each
  // link is read in place where the encryption leaves the bytes as stored.
  int32_t BlockNo = BlockIdx;
  TChainBound Bound;
  for (int32_t Steps = 0; Bound.Within(Steps); ++Steps) {
    if (!IsChainLink(BlockNo)) break;
    int16_t Result;
    const uint8_t* Block = ViewBlock(BlockNo, Result);
    if (!Block) return Result;
    if (Steps == 0) Bound.Note(*this);
    int32_t Link = LinkOf(Block);
    if (Link == CVX_LAST_LINK) return BlockNo;
    BlockNo = Link;
  }
  return MarkDamaged(CVX_MEMO_CHAIN_BROKEN);
}

int16_t TCvxBlockedBinaryFile::FreeChain(int32_t First, int32_t Last) {
  if (FEncryption && FEncryption->ChangesData()) {
    int16_t Result = ReadBlock(Last, FTempBlock.data());
    if (Result < 0) return Result;
    SetLink(FTempBlock.data(), FNextBlock);
    Result = WriteBlock(Last, FTempBlock.data());
    if (Result < 0) return Result;
  } else {
    // Plain blocks: only the last block's link changes, written in place.
    if (!ValidBlockSize()) return CVX_BLOB_READ_ERROR;
    try {
      FPage->LoadPage(Last);
    } catch (const std::exception&) {
      return CVX_BLOB_READ_ERROR;
    }
    try {
      FPage->WriteInt32(TBlobBlock::Link, FNextBlock);
    } catch (const std::exception&) {
      return CVX_BLOB_WRITE_ERROR;
    }
  }
  FNextBlock = First;
  return 0;
}

template <class F>
int32_t TCvxBlockedBinaryFile::ReplaceValue(int32_t BlockIdx, F WriteChain) {
  if (const int16_t Read = HeaderRead(); Read < 0) return Read;
  if (FDamaged) return CVX_BLOB_DAMAGED;
  int32_t OldLast = 0;
  if (FAppendOnly) BlockIdx = 0;
  if (BlockIdx > 0) {
    OldLast = FindChainEnd(BlockIdx);
    if (OldLast < 0) return OldLast;
  }
  // Every block written before a failure links as the free list or the
  // appending did, so the header copy alone undoes the allocations.
  const int32_t SavedNext = FNextBlock;
  const int32_t SavedLast = FLastBlock;
  FTakenFree.clear();
  int32_t First = WriteChain();
  FTakenFree = std::vector<bool>();
  if (First < 0) {
    FNextBlock = SavedNext;
    FLastBlock = SavedLast;
    return First;
  }
  if (BlockIdx > 0) {
    int16_t Result = FreeChain(BlockIdx, OldLast);
    if (Result < 0) return Result;
  }
  int16_t Result = WriteHeader();
  return Result < 0 ? Result : First;
}

// ReplaceValue with a chain that takes no block: nothing is allocated, so
// there is no header copy to restore and no taken free block to note.
int32_t TCvxBlockedBinaryFile::FreeValue(int32_t BlockIdx) {
  if (const int16_t Read = HeaderRead(); Read < 0) return Read;
  if (FDamaged) return CVX_BLOB_DAMAGED;
  if (FAppendOnly) BlockIdx = 0;
  if (BlockIdx > 0) {
    const int32_t OldLast = FindChainEnd(BlockIdx);
    if (OldLast < 0) return OldLast;
    if (const int16_t Result = FreeChain(BlockIdx, OldLast); Result < 0) return Result;
  }
  const int16_t Result = WriteHeader();
  return Result < 0 ? Result : 0;
}

int16_t TCvxBlockedBinaryFile::CreateBlockList(TBlobBlockList& BlockList, int32_t& CountBlocks,
                                               int32_t& FirstFreeBlock) {
  BlockList.clear();
  if (const int16_t Read = HeaderRead(); Read < 0) return Read;
  CountBlocks = ValidBlockSize() ? static_cast<int32_t>(FileSize() / FBlockSize) - 1 : 0;
  if (CountBlocks > FLastBlock + 1) CountBlocks = FLastBlock;
  CountBlocks = std::max(CountBlocks, 0);
  FirstFreeBlock = FNextBlock;
  BlockList.resize(CountBlocks);
  for (int32_t BlockNo = 1; BlockNo <= CountBlocks; ++BlockNo) {
    int16_t Result = ReadBlock(BlockNo, FTempBlock.data());
    if (Result < 0) {
      BlockList.clear();
      return Result;
    }
    TBlobBlockListItem& Item = BlockList[BlockNo - 1];
    Item.NextBlockNo = LinkOf(FTempBlock.data());
    FillBlockListItem(FTempBlock.data(), Item);
  }
  return FLastBlock > CountBlocks ? 1 : 0;
}

// ---------------------------------------------------------------------------
// TCvxMemoFile

TCvxMemoFile::TCvxMemoFile(std::unique_ptr<TCvxClientStorage> Storage)
    : TCvxBlockedBinaryFile(std::move(Storage), CVX_MEMO_BLOCK_SIZE) {}

int32_t TCvxMemoFile::TextEnd(const uint8_t* Block) const {
  for (int32_t i = TBlobBlock::Data; i < FBlockSize; ++i)
    if (Block[i] == 0 || Block[i] == EOF_MARK) return i;
  return -1;
}

// The work block is not cleared between blocks: a block that is put is
// full of text from its data on, and the last one is cleared past its text
// by EndText, so every byte of every block put is written for it.
// A block written in place is taken before its first byte is put and
// gets its link once it is full or the text ends; nothing is taken or
// written in between, so it ends with the bytes the work block would have.
int32_t TCvxMemoFile::AllocateText(TTextChain& Chain, bool IsLast) {
  if (Chain.InPlace) {
    SetLink(Chain.Block, IsLast ? CVX_LAST_LINK : Chain.Link);
    Chain.Block = nullptr;
    Chain.Pos = TBlobBlock::Data;
    return 0;
  }
  const int32_t BlockNo = AllocateBlock(FWorkBlock.data(), IsLast);
  if (BlockNo > 0 && Chain.First == 0) Chain.First = BlockNo;
  Chain.Pos = TBlobBlock::Data;
  return BlockNo;
}

int32_t TCvxMemoFile::TakeText(TTextChain& Chain) {
  const int32_t BlockNo = TakeBlockInPlace(Chain.Block, Chain.Link);
  if (BlockNo < 0) return BlockNo;
  if (Chain.First == 0) Chain.First = BlockNo;
  return 0;
}

int32_t TCvxMemoFile::PutText(TTextChain& Chain, const char* S, size_t Size, bool Plain) {
  for (size_t i = 0; i < Size;) {
    if (Chain.InPlace && !Chain.Block)
      if (const int32_t Result = TakeText(Chain); Result < 0) return Result;
    uint8_t* Block = Chain.InPlace ? Chain.Block : FWorkBlock.data();
    const uint8_t C = static_cast<uint8_t>(S[i]);
    if (C == LF && Chain.AfterCr) {
      // CR LF, a lone CR and a lone LF are all stored as one CR.
      Chain.AfterCr = false;
      ++i;
      continue;
    }
    if (C == CR || C == LF) {
      Block[Chain.Pos++] = CR;
      Chain.AfterCr = C == CR;
      ++i;
    } else {
      // A run of plain bytes goes into the block whole.
      // The run may stop early at a byte that ends stored texts; that byte
      // then starts the next run, so the stored bytes are the same. A plain
      // text's run is all the room, as the search would find it.
      const size_t Room = std::min(static_cast<size_t>(FBlockSize - Chain.Pos), Size - i);
      const size_t Run = Plain ? Room : 1 + PlainRun(reinterpret_cast<const uint8_t*>(S + i + 1), Room - 1);
      std::memcpy(Block + Chain.Pos, S + i, Run);
      Chain.Pos += static_cast<int32_t>(Run);
      Chain.AfterCr = false;
      i += Run;
    }
    if (Chain.Pos == FBlockSize)
      if (const int32_t BlockNo = AllocateText(Chain, false); BlockNo < 0) return BlockNo;
  }
  return 0;
}

int32_t TCvxMemoFile::EndText(TTextChain& Chain) {
  // The text's end and the rest of the block are zeros.
  if (Chain.InPlace) {
    if (!Chain.Block)
      if (const int32_t Result = TakeText(Chain); Result < 0) return Result;
    std::fill(Chain.Block + Chain.Pos, Chain.Block + FBlockSize, 0);
  } else {
    std::fill(FWorkBlock.begin() + Chain.Pos, FWorkBlock.end(), 0);
  }
  const int32_t BlockNo = AllocateText(Chain, true);
  return BlockNo < 0 ? BlockNo : Chain.First;
}

// One search over the whole text tells a plain one, which holds neither a
// byte that ends texts nor a line end; only another is searched for the
// refused bytes, and only its runs are searched as they are put.
int32_t TCvxMemoFile::TestText(const std::string& S) {
  if (PlainRun(reinterpret_cast<const uint8_t*>(S.data()), S.size()) == S.size()) return 1;
  return HoldsTextEnd(S.data(), S.size()) ? CVX_MEMO_TEXT_REFUSED : 0;
}

int32_t TCvxMemoFile::WriteString(int32_t BlockIdx, const std::string& S) {
  const int32_t Tested = TestText(S);
  return Tested < 0 ? Tested : WriteTestedString(BlockIdx, S, Tested);
}

int32_t TCvxMemoFile::WriteTestedString(int32_t BlockIdx, const std::string& S, int32_t Tested) {
  const bool Plain = Tested == 1;
  return ReplaceValue(BlockIdx, [&]() -> int32_t {
    if (S.empty()) return 0;
    TTextChain Chain;
    // The whole text is known to be accepted, so no failure can come after
    // a block's first byte is put: plain blocks are written in place.
    Chain.InPlace = !(FEncryption && FEncryption->ChangesData());
    const int32_t Result = PutText(Chain, S.data(), S.size(), Plain);
    return Result < 0 ? Result : EndText(Chain);
  });
}

// A refused byte in a later piece fails the write after blocks were taken;
// ReplaceValue then gives them back with the header copy.
int32_t TCvxMemoFile::WriteSource(int32_t BlockIdx, TCvxValueSource& Source) {
  return ReplaceValue(BlockIdx, [&]() -> int32_t {
    const int64_t Size = Source.Size();
    if (Size <= 0) return 0;
    std::vector<char> Piece(static_cast<size_t>(std::min<int64_t>(ReadUnit, Size)));
    TTextChain Chain;
    for (int64_t Done = 0; Done < Size;) {
      const int32_t Count = static_cast<int32_t>(std::min<int64_t>(ReadUnit, Size - Done));
      if (!Source.Read(Done, Piece.data(), Count)) return CVX_BLOB_READ_ERROR;
      if (HoldsTextEnd(Piece.data(), static_cast<size_t>(Count))) return CVX_MEMO_TEXT_REFUSED;
      if (const int32_t Result = PutText(Chain, Piece.data(), static_cast<size_t>(Count)); Result < 0) return Result;
      Done += Count;
    }
    return EndText(Chain);
  });
}

namespace {

// The text of a memo read into a string of its own.
class TStringSink {
 public:
  explicit TStringSink(std::string& Text) : FText(Text) { FText.clear(); }
  size_t Size() const { return FText.size(); }
  void Reserve(size_t Room) {
    if (FText.capacity() < Room) FText.reserve(Room);
  }
  void Append(const char* Bytes, size_t Count) { FText.append(Bytes, Count); }
  void Put(char C) { FText += C; }
  void CutTo(size_t Size) { FText.resize(Size); }

 private:
  std::string& FText;
};

// The text of a memo appended to a buffer behind the bytes it held.
class TBufferSink {
 public:
  explicit TBufferSink(TkqByteBuffer& Out) : FOut(Out), FStart(Out.Size()) {}
  size_t Size() const { return FOut.Size() - FStart; }
  void Reserve(size_t) {}
  void Append(const char* Bytes, size_t Count) { std::memcpy(FOut.Append(Count), Bytes, Count); }
  void Put(char C) { *FOut.Append(1) = static_cast<uint8_t>(C); }
  void CutTo(size_t Size) { FOut.CutTo(FStart + Size); }

 private:
  TkqByteBuffer& FOut;
  const size_t FStart;
};

}  // namespace

int16_t TCvxMemoFile::ReadMemo(int32_t BlockIdx, std::string& Memo, int32_t MaxLen, bool SupressCrLf) {
  TStringSink Out(Memo);
  return ReadText(BlockIdx, Out, MaxLen, SupressCrLf);
}

int16_t TCvxMemoFile::AppendMemo(int32_t BlockIdx, TkqByteBuffer& Out, int32_t MaxLen) {
  TBufferSink Sink(Out);
  return ReadText(BlockIdx, Sink, MaxLen, false);
}

template <class TSink>
int16_t TCvxMemoFile::ReadText(int32_t BlockIdx, TSink& Memo, int32_t MaxLen, bool SupressCrLf) {
  if (BlockIdx == 0) return 0;
  if (const int16_t Read = HeaderRead(); Read < 0) return Read;
  if (!IsChainLink(BlockIdx & CVX_MAX_BLOCK_NO)) return CVX_BLOB_READ_ERROR;
  const size_t Limit = MaxLen < 0 ? SIZE_MAX : static_cast<size_t>(MaxLen);
  int32_t BlockNo = BlockIdx & CVX_MAX_BLOCK_NO;
  // Whether every link so far was followed as it is stored, as the walk to
  // a chain's end follows it.
  bool AsStored = BlockNo == BlockIdx;
  TChainBound Bound;
  for (int32_t Steps = 0; Bound.Within(Steps) && IsChainLink(BlockNo); ++Steps) {
    int16_t Result;
    const uint8_t* Block = ViewBlock(BlockNo, Result);
    if (!Block) return Result;
    const int32_t Link = LinkOf(Block);
    if (Steps == 0) {  // a block was viewed, so the block size is valid
      Bound.Note(*this);
      // Room for two blocks' text at once: a text of up to two blocks then
      // takes one allocation instead of two.
      const size_t Room = std::min(Limit, 2 * static_cast<size_t>(DataSize()));
      Memo.Reserve(Room);
    }
    for (int32_t i = TBlobBlock::Data; i < FBlockSize;) {
      const uint8_t C = Block[i];
      if (C == 0 || C == EOF_MARK) {
        if (AsStored && Link == CVX_LAST_LINK) NoteReadEnd(BlockIdx, BlockNo);
        return 0;
      }
      if (Memo.Size() >= Limit) return 0;
      if (C == CR && !SupressCrLf) {
        Memo.Append("\r\n", 2);
        // A pair that does not fit whole is left out.
        if (Memo.Size() > Limit) {
          Memo.CutTo(Memo.Size() - 2);
          return 0;
        }
        ++i;
      } else if (C == CR || C == LF) {
        Memo.Put(' ');
        ++i;
      } else {
        // A run of plain bytes is appended whole.
        const size_t Room = std::min(static_cast<size_t>(FBlockSize - i), Limit - Memo.Size());
        const size_t Run = 1 + PlainRun(Block + i + 1, Room - 1);
        Memo.Append(reinterpret_cast<const char*>(Block + i), Run);
        i += static_cast<int32_t>(Run);
      }
    }
    BlockNo = Link & CVX_MAX_BLOCK_NO;
    AsStored = AsStored && BlockNo == Link;
  }
  return MarkDamaged(CVX_MEMO_CHAIN_BROKEN);
}

int16_t TCvxMemoFile::ReadString(int32_t BlockIdx, std::string& S) { return ReadMemo(BlockIdx, S, -1, false); }

int16_t TCvxMemoFile::StartPiece(TCvxValuePosition& Pos, int32_t BlockIdx) {
  Pos = TCvxValuePosition{};
  if (const int16_t Read = HeaderRead(); Read < 0) return Read;
  if (!IsChainLink(BlockIdx & CVX_MAX_BLOCK_NO)) return CVX_BLOB_READ_ERROR;
  BeginPosition(Pos, BlockIdx, BlockIdx & CVX_MAX_BLOCK_NO, TBlobBlock::Data);
  return 0;
}

// The text comes out as ReadMemo gives it: a stored CR as CR LF (the pair
// may be split between two pieces), a stored LF as a blank. Runs of plain
// bytes are copied whole.
int16_t TCvxMemoFile::ReadPiece(TCvxValuePosition& Pos, int32_t BlockIdx, int64_t Start, int32_t Size,
                                uint8_t* Dest) {
  if (Start < 0 || Size < 0) return CVX_BLOB_READ_ERROR;
  if (!ContinuesAt(Pos, BlockIdx, Start))
    if (const int16_t Result = StartPiece(Pos, BlockIdx); Result < 0) return Result;
  const int64_t End = Start + Size;
  uint8_t* Block = FTempBlock.data();
  const int32_t Bound = ChainLimit();
  while (Pos.Offset < End) {
    if (Pos.Steps > Bound || !IsChainLink(Pos.BlockNo)) return LosePosition(Pos, MarkDamaged(CVX_MEMO_CHAIN_BROKEN));
    if (const int16_t Result = ReadBlock(Pos.BlockNo, Block); Result < 0) return LosePosition(Pos, Result);
    while (Pos.InBlock < FBlockSize && Pos.Offset < End) {
      const uint8_t C = Block[Pos.InBlock];
      if (C == 0 || C == EOF_MARK) return LosePosition(Pos, CVX_BLOB_READ_ERROR);  // the text is shorter
      if (C != CR && C != LF) {
        const int64_t Room = std::min<int64_t>(FBlockSize - Pos.InBlock, End - Pos.Offset);
        const auto Run = static_cast<int32_t>(1 + PlainRun(Block + Pos.InBlock + 1, static_cast<size_t>(Room - 1)));
        // Only the part from Start on is wanted.
        const int64_t Skip = std::clamp<int64_t>(Start - Pos.Offset, 0, Run);
        std::memcpy(Dest + (Pos.Offset + Skip - Start), Block + Pos.InBlock + Skip, static_cast<size_t>(Run - Skip));
        Pos.Offset += Run;
        Pos.InBlock += Run;
        continue;
      }
      uint8_t Out = ' ';
      if (C == CR) Out = Pos.HalfPair ? LF : CR;
      if (Pos.Offset >= Start) Dest[Pos.Offset - Start] = Out;
      ++Pos.Offset;
      Pos.HalfPair = C == CR && !Pos.HalfPair;
      if (!Pos.HalfPair) ++Pos.InBlock;
    }
    if (Pos.InBlock == FBlockSize) {
      Pos.BlockNo = LinkOf(Block) & CVX_MAX_BLOCK_NO;
      Pos.InBlock = TBlobBlock::Data;
      ++Pos.Steps;
    }
  }
  return 0;
}

int32_t TCvxMemoFile::CalcMemoLength(int32_t BlockIdx) {
  if (BlockIdx == 0) return 0;
  if (const int16_t Read = HeaderRead(); Read < 0) return Read;
  if (!IsChainLink(BlockIdx)) return CVX_BLOB_READ_ERROR;
  uint8_t* Block = FTempBlock.data();
  int32_t Length = 0;
  int32_t BlockNo = BlockIdx;
  for (int32_t Steps = 0, Bound = ChainLimit(); Steps <= Bound && IsChainLink(BlockNo); ++Steps) {
    int16_t Result = ReadBlock(BlockNo, Block);
    if (Result < 0) return Result;
    int32_t End = TextEnd(Block);
    int32_t Stop = End < 0 ? FBlockSize : End;
    for (int32_t i = TBlobBlock::Data; i < Stop; ++i) Length += Block[i] == CR ? 2 : 1;
    if (End >= 0) return Length;
    BlockNo = LinkOf(Block);
  }
  return MarkDamaged(CVX_MEMO_CHAIN_BROKEN);
}

int32_t TCvxMemoFile::FreeBlockChain(int32_t BlockIdx) {
  uint8_t* Block = FTempBlock.data();
  int32_t BlockNo = BlockIdx;
  for (int32_t Steps = 0, Bound = ChainLimit(); Steps <= Bound && IsChainLink(BlockNo); ++Steps) {
    int16_t Result = ReadBlock(BlockNo, Block);
    if (Result < 0) return Result;
    if (TextEnd(Block) >= 0) return BlockNo;
    BlockNo = LinkOf(Block);
  }
  return MarkDamaged(CVX_MEMO_CHAIN_BROKEN);
}

void TCvxMemoFile::FillBlockListItem(const uint8_t* Block, TBlobBlockListItem& Item) {
  Item.BlobSize = -1;
  Item.IsLast = TextEnd(Block) >= 0;
}

int16_t TCvxMemoFile::Check() {
  int32_t BlockNo = FNextBlock;
  for (int32_t Steps = 0, Bound = ChainLimit(); Steps <= Bound && IsChainLink(BlockNo); ++Steps) {
    if (ReadBlock(BlockNo, FTempBlock.data()) < 0) break;
    BlockNo = LinkOf(FTempBlock.data());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TCvxBlobFile

TCvxBlobFile::TCvxBlobFile(std::unique_ptr<TCvxClientStorage> Storage) : TCvxBlockedBinaryFile(std::move(Storage)) {}

template <class F>
int32_t TCvxBlobFile::WriteBytes(int32_t Size, F Fill) {
  uint8_t* Block = FWorkBlock.data();
  int32_t First = 0;
  int32_t Done = 0;
  bool FirstBlock = true;
  while (Done < Size) {
    std::fill(FWorkBlock.begin(), FWorkBlock.end(), 0);
    int32_t Offset = TBlobBlock::Data;
    if (FirstBlock) {
      TkqMemory::WriteInt32(Block, TBlobBlock::BlobSize, Size);
      Offset = TBlobBlock::BlobData;
    }
    int32_t Count = std::min(FBlockSize - Offset, Size - Done);
    if (!Fill(Done, Count, Block + Offset)) return CVX_BLOB_READ_ERROR;
    Done += Count;
    int32_t BlockNo = AllocateBlock(Block, Done == Size);
    if (BlockNo < 0) return BlockNo;
    if (FirstBlock) First = BlockNo;
    FirstBlock = false;
  }
  return First;
}

int32_t TCvxBlobFile::WriteData(int32_t BlockIdx, const void* Data, int32_t Size) {
  const auto* Bytes = static_cast<const uint8_t*>(Data);
  return ReplaceValue(BlockIdx, [&]() -> int32_t {
    return Size <= 0 ? 0 : WriteBytes(Size, [&](int32_t At, int32_t Count, uint8_t* Dest) {
      std::memcpy(Dest, Bytes + At, static_cast<size_t>(Count));
      return true;
    });
  });
}

// A stored length is a 32-bit count: a larger source cannot be a blob.
int32_t TCvxBlobFile::WriteSource(int32_t BlockIdx, TCvxValueSource& Source) {
  const int64_t Size = Source.Size();
  if (Size > INT32_MAX) return CVX_BLOB_WRITE_ERROR;
  return ReplaceValue(BlockIdx, [&]() -> int32_t {
    return Size <= 0 ? 0 : WriteBytes(static_cast<int32_t>(Size), [&](int32_t At, int32_t Count, uint8_t* Dest) {
      return Source.Read(At, Dest, Count);
    });
  });
}

int32_t TCvxBlobFile::WriteString(int32_t BlockIdx, const std::string& S) {
  return WriteData(BlockIdx, S.data(), static_cast<int32_t>(S.size()));
}

int16_t TCvxBlobFile::ReadBytes(int32_t BlockIdx, std::string& S) {
  uint8_t* Block = FTempBlock.data();
  int16_t Result = ReadBlock(BlockIdx, Block);
  if (Result < 0) return Result;
  int32_t Size = TkqMemory::ReadInt32(Block, TBlobBlock::BlobSize);
  // More than the file's blocks can hold is as broken as a negative size.
  if (Size < 0 || Size > static_cast<int64_t>(ChainLimit()) * DataSize()) return MarkDamaged(CVX_BLOB_DAMAGED);
  S.resize(Size);
  int32_t Done = std::min(FirstDataSize(), Size);
  std::memcpy(S.data(), Block + TBlobBlock::BlobData, Done);
  while (Done < Size) {
    int32_t BlockNo = LinkOf(Block);
    if (!IsChainLink(BlockNo)) return MarkDamaged(CVX_BLOB_DAMAGED);
    Result = ReadBlock(BlockNo, Block);
    if (Result < 0) return Result;
    int32_t Count = std::min(DataSize(), Size - Done);
    std::memcpy(S.data() + Done, Block + TBlobBlock::Data, Count);
    Done += Count;
  }
  return 0;
}

int16_t TCvxBlobFile::ReadString(int32_t BlockIdx, std::string& S) {
  S.clear();
  if (BlockIdx == 0) return 0;
  if (const int16_t Read = HeaderRead(); Read < 0) return Read;
  int16_t Result;
  try {
    Result = ReadBytes(BlockIdx, S);
  } catch (const std::exception&) {
    Result = MarkDamaged(CVX_BLOB_DAMAGED);
  }
  if (Result < 0) S.clear();
  return Result;
}

int16_t TCvxBlobFile::StartPiece(TCvxValuePosition& Pos, int32_t BlockIdx) {
  Pos = TCvxValuePosition{};
  if (const int16_t Read = HeaderRead(); Read < 0) return Read;
  if (!IsChainLink(BlockIdx)) return CVX_BLOB_READ_ERROR;
  if (const int16_t Result = ReadBlock(BlockIdx, FTempBlock.data()); Result < 0) return Result;
  const int32_t Size = TkqMemory::ReadInt32(FTempBlock.data(), TBlobBlock::BlobSize);
  if (Size < 0 || Size > static_cast<int64_t>(ChainLimit()) * DataSize()) return MarkDamaged(CVX_BLOB_DAMAGED);
  BeginPosition(Pos, BlockIdx, BlockIdx, TBlobBlock::BlobData);
  Pos.Remaining = Size;
  return 0;
}

int16_t TCvxBlobFile::ReadPiece(TCvxValuePosition& Pos, int32_t BlockIdx, int64_t Start, int32_t Size,
                                uint8_t* Dest) {
  if (Start < 0 || Size < 0) return CVX_BLOB_READ_ERROR;
  if (!ContinuesAt(Pos, BlockIdx, Start))
    if (const int16_t Result = StartPiece(Pos, BlockIdx); Result < 0) return Result;
  const int64_t End = Start + Size;
  if (End > Pos.Offset + Pos.Remaining) return CVX_BLOB_READ_ERROR;
  uint8_t* Block = FTempBlock.data();
  const int32_t Bound = ChainLimit();
  while (Pos.Offset < End) {
    if (Pos.Steps > Bound || !IsChainLink(Pos.BlockNo)) return LosePosition(Pos, MarkDamaged(CVX_BLOB_DAMAGED));
    if (const int16_t Result = ReadBlock(Pos.BlockNo, Block); Result < 0) return LosePosition(Pos, Result);
    const int64_t Count = std::min<int64_t>(FBlockSize - Pos.InBlock, End - Pos.Offset);
    const int64_t Skip = std::clamp<int64_t>(Start - Pos.Offset, 0, Count);
    std::memcpy(Dest + (Pos.Offset + Skip - Start), Block + Pos.InBlock + Skip, static_cast<size_t>(Count - Skip));
    Pos.Offset += Count;
    Pos.Remaining -= Count;
    Pos.InBlock += static_cast<int32_t>(Count);
    if (Pos.InBlock == FBlockSize) {
      Pos.BlockNo = LinkOf(Block);
      Pos.InBlock = TBlobBlock::Data;
      ++Pos.Steps;
    }
  }
  return 0;
}

int32_t TCvxBlobFile::CalcBlobLength(int32_t BlockIdx) {
  if (BlockIdx == 0) return 0;
  if (const int16_t Read = HeaderRead(); Read < 0) return Read;
  int16_t Result = ReadBlock(BlockIdx, FTempBlock.data());
  if (Result < 0) return Result;
  int32_t Size = TkqMemory::ReadInt32(FTempBlock.data(), TBlobBlock::BlobSize);
  return Size < 0 ? MarkDamaged(CVX_BLOB_DAMAGED) : Size;
}

int16_t TCvxBlobFile::ReadBlobType(int32_t BlockIdx) {
  if (BlockIdx == 0) return 0;
  int16_t Result = ReadBlock(BlockIdx, FTempBlock.data());
  if (Result < 0) return Result;
  if (TkqMemory::ReadInt32(FTempBlock.data(), TBlobBlock::BlobSize) < 2) return 0;
  return TkqMemory::ReadInt16(FTempBlock.data(), TBlobBlock::BlobData);
}

int32_t TCvxBlobFile::FreeBlockChain(int32_t BlockIdx) {
  uint8_t* Block = FTempBlock.data();
  int16_t Result = ReadBlock(BlockIdx, Block);
  if (Result < 0) return Result;
  int64_t Remaining = static_cast<int64_t>(TkqMemory::ReadInt32(Block, TBlobBlock::BlobSize)) - FirstDataSize();
  int32_t BlockNo = BlockIdx;
  for (int32_t Steps = 0, Bound = ChainLimit(); Remaining > 0; ++Steps) {
    BlockNo = LinkOf(Block);
    if (Steps > Bound || !IsChainLink(BlockNo)) return MarkDamaged(CVX_MEMO_CHAIN_BROKEN);
    Result = ReadBlock(BlockNo, Block);
    if (Result < 0) return Result;
    Remaining -= DataSize();
  }
  return BlockNo;
}

void TCvxBlobFile::FillBlockListItem(const uint8_t* Block, TBlobBlockListItem& Item) {
  Item.BlobSize = TkqMemory::ReadInt32(Block, TBlobBlock::BlobSize);
  Item.IsLast = false;
}
