// Memo and blob files: arrays of equal-size blocks on a client storage of the
// page cache, one storage page per block. Block 0 is the plain header; every
// value is a chain of enciphered data blocks linked by block numbers, and
// freed chains form a free list. A file object belongs to one table and is
// used under that table's locks; it takes no lock of its own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxCommon.h"

class TCvxClientStorage;
class TCvxEncryption;
class TCvxStoragePageSite;
class TkqByteBuffer;

// Byte positions inside a block. The header block holds the free-list head
// (or the number the next new block gets), the highest block number in use
// and the block size; a data block starts with the link to the next block of
// its chain (-1 in the last one); the first block of a blob value carries the
// value's length in front of its data.
struct TBlobBlock {
  static constexpr int32_t NextBlock = 0;
  static constexpr int32_t LastBlock = 4;
  static constexpr int32_t BlockSize = 8;
  static constexpr int32_t Link = 0;
  static constexpr int32_t Data = 4;
  static constexpr int32_t BlobSize = 4;
  static constexpr int32_t BlobData = 8;
};

constexpr int32_t CVX_MEMO_BLOCK_SIZE = 256;
// A stored blob block size of 0 stands for this size.
constexpr int32_t CVX_ZERO_BLOB_BLOCK_SIZE = 4096;
constexpr int32_t CVX_MAX_BLOCK_SIZE = 65768;
constexpr int32_t CVX_MAX_BLOCK_NO = 0x0FFFFFFF;
// The link of the last block of a chain.
constexpr int32_t CVX_LAST_LINK = -1;

// Results besides block numbers (negated engine codes).
constexpr int16_t CVX_BLOB_READ_ERROR = -2;
constexpr int16_t CVX_BLOB_WRITE_ERROR = -3;
constexpr int16_t CVX_MEMO_CHAIN_BROKEN = -112;
constexpr int16_t CVX_BLOB_DAMAGED = -113;
constexpr int16_t CVX_BLOB_FILE_FULL = -156;
// A memo text holding a byte that ends stored texts (0 or 26).
constexpr int16_t CVX_MEMO_TEXT_REFUSED = -43;

// One block as the table analysis sees it.
struct TBlobBlockListItem {
  int32_t BlobSize = 0;
  int32_t NextBlockNo = 0;
  int32_t RecordNo = 0;
  int32_t FieldNo = 0;
  bool IsLast = false;
};
// Item i describes block i + 1.
using TBlobBlockList = std::vector<TBlobBlockListItem>;

// Where a read in pieces of one value stopped: the next byte of the value
// (Offset, counted as ReadPiece counts) lies in block BlockNo at InBlock. A
// memo's CR whose LF is still owed sets HalfPair. Owned by the reader.
struct TCvxValuePosition {
  int32_t First = 0;  // the value's first block; 0: no position yet
  int32_t BlockNo = 0;
  int32_t InBlock = 0;
  int64_t Offset = 0;
  int32_t Steps = 0;  // blocks visited, bounded by the file's blocks
  int64_t Remaining = 0;  // a blob's stored bytes after Offset
  bool HalfPair = false;
  // The storage's change count when the position was taken: after any
  // change the chain is walked again, since its blocks may have been reused.
  uint64_t ChangeCount = 0;
};

// The block management shared by memo and blob files.
class TCvxBlockedBinaryFile {
 public:
  // Takes the storage, which is named but not open.
  explicit TCvxBlockedBinaryFile(std::unique_ptr<TCvxClientStorage> Storage);
  // Closes the file and frees the storage.
  virtual ~TCvxBlockedBinaryFile();
  TCvxBlockedBinaryFile(const TCvxBlockedBinaryFile&) = delete;
  TCvxBlockedBinaryFile& operator=(const TCvxBlockedBinaryFile&) = delete;

  // Creates the storage with header {1, 0, block size}; 0 or -3.
  int16_t NewFile();
  // Opens the storage and reads the header; 0, or -2 with the storage closed.
  int16_t Open(bool ReadOnly, bool Exclusive);
  void Close();
  bool IsOpen() const;
  // Writes the storage's modified pages; page-cache failures pass through.
  void Flush();
  // Whether a Flush would write to the file.
  bool HasUnwrittenChanges() const;
  // Starts writing the flushed blocks to the disk, for a Sync beside others'.
  void StartSync();
  // Waits until the flushed blocks are on the disk; raises when it fails.
  void Sync();
  // Drops unflushed changes and reads the header again.
  void Undo();
  // Forgets cached pages after other sessions' changes and reads the header again.
  void Update();
  // Opens the storage's file handle again.
  void UpdateDir();
  // Header {1, 0, block size} and a storage of one page; 0 or -3.
  int16_t Empty();
  // Takes Other's encryption, fixed-size flag, block size and damaged flag.
  void Assign(const TCvxBlockedBinaryFile& Other);
  // Writes Other's value at BlockIdx as a new value here: its first block or
  // a negative code.
  int32_t CopyFrom(TCvxBlockedBinaryFile& Other, int32_t BlockIdx);
  // One item per block the file holds (at most LastBlock); FirstFreeBlock is
  // the free-list head. 0, 1 when the file is shorter than the header
  // claims, or the read error (the list then empty).
  int16_t CreateBlockList(TBlobBlockList& BlockList, int32_t& CountBlocks, int32_t& FirstFreeBlock);

  // Finds the last block of the chain at BlockIdx in files of levels below 5,
  // whose last link may not be -1: that block's number or a negative code.
  virtual int32_t FreeBlockChain(int32_t BlockIdx) = 0;
  // The class's part of an item of CreateBlockList for a block read into Block.
  virtual void FillBlockListItem(const uint8_t* Block, TBlobBlockListItem& Item) = 0;
  // The value at BlockIdx; 0 or a negative code.
  virtual int16_t ReadString(int32_t BlockIdx, std::string& S) = 0;
  // Writes S as a new value and then frees the chain at BlockIdx (when > 0),
  // so that a failure leaves the old value readable: the new value's first
  // block, 0 for an empty value, or a negative code.
  virtual int32_t WriteString(int32_t BlockIdx, const std::string& S) = 0;
  // WriteString of the bytes Source holds, read in pieces of ReadUnit bytes.
  virtual int32_t WriteSource(int32_t BlockIdx, TCvxValueSource& Source) = 0;
  // What WriteString(BlockIdx, "") does in either kind of file, with no
  // text to test or write: frees the chain at BlockIdx (when > 0) and
  // writes the header. 0 or a negative code.
  int32_t FreeValue(int32_t BlockIdx);
  virtual int16_t Check() = 0;
  // Size bytes of the value at BlockIdx from byte Start into Dest (a memo's
  // text with CR LF line ends, a blob's stored form), reading only the
  // blocks they lie in; a read from where the last one at Pos ended goes on
  // from there, any other start walks the chain again. 0, or a negative
  // code when the value is shorter or its chain is broken.
  virtual int16_t ReadPiece(TCvxValuePosition& Pos, int32_t BlockIdx, int64_t Start, int32_t Size, uint8_t* Dest) = 0;

  // Not owned; nil = plain blocks.
  TCvxEncryption* Encryption() const { return FEncryption; }
  void SetEncryption(TCvxEncryption* Value) { FEncryption = Value; }
  bool FixedBlockSize() const { return FFixedBlockSize; }
  int32_t BlockSize() const { return FBlockSize; }
  // Ignored when the block size is fixed.
  void SetBlockSize(int32_t Value);
  // The table level.
  int16_t Version() const { return FVersion; }
  void SetVersion(int16_t Value) { FVersion = Value; }
  bool Damaged() const { return FDamaged; }
  int64_t FileSize() const;
  int32_t NextBlock() const { return FNextBlock; }
  int32_t LastBlock() const { return FLastBlock; }
  TCvxClientStorage& Storage() const { return *FStorage; }
  // For repairs after a crash, when the header, the free list and the
  // chains may come from different moments: new values go behind every
  // block of the file and old chains are left as they are, never freed, so
  // no block a record may still use is written. Switching it on forgets
  // the free list (its blocks stay unused) and writes the header.
  void SetAppendOnly(bool Value);
  // Every block that Used (indexed by block number, one entry per block up
  // to LastBlock) leaves unmarked goes to the free list, lowest first, and
  // the header is written: for repairs, once the records alone tell which
  // blocks are in use. 0 or a negative code.
  int16_t RebuildFreeList(const std::vector<bool>& Used);

 protected:
  TCvxBlockedBinaryFile(std::unique_ptr<TCvxClientStorage> Storage, int32_t FixedSize);

  // Block n into Block, deciphered; 0 or -2.
  int16_t ReadBlock(int32_t BlockNo, uint8_t* Block);
  // Block n's bytes, deciphered: read in place in the page cache (where the
  // encryption changes nothing) or in FTempBlock, valid until the next block is read or
  // written. Null with Result -2 when it cannot be read.
  const uint8_t* ViewBlock(int32_t BlockNo, int16_t& Result);
  // Block into block n, enciphered there; Block stays plain. 0 or -3.
  int16_t WriteBlock(int32_t BlockNo, uint8_t* Block);
  int16_t WriteHeader();
  // Puts Block into a new block of the chain being written and returns its
  // number (the link names the block the following allocation returns).
  int32_t AllocateBlock(uint8_t* Block, bool IsLast);
  // The block the following AllocateBlock would take, bound for its bytes
  // to be written in place (plain blocks only): its number or a negative
  // code, with Block pointing at it in the page, marked changed, and Link
  // the link it gets when it is not its chain's last. The caller writes
  // every byte of it before the next block is taken.
  int32_t TakeBlockInPlace(uint8_t*& Block, int32_t& Link);
  // Writes a value through WriteChain, which allocates its blocks and
  // answers the first one (0 for none) or a negative code, then frees the
  // chain at BlockIdx and writes the header. A failure inside WriteChain
  // restores the header copy, so the old chain and the free list stay as
  // they were.
  template <class F>
  int32_t ReplaceValue(int32_t BlockIdx, F WriteChain);
  // Marks the file damaged when the header's block numbers exceed the file.
  void CheckHeader();
  // The most blocks a chain walk may visit: the last block, or fewer when
  // the file holds fewer.
  int32_t ChainLimit() const;
  // The same for a file of FileBytes bytes.
  int32_t ChainLimitFor(int64_t FileBytes) const;
  // ChainLimit as a walk's first block load saw the file's size, which
  // spares asking the storage again: step 0 always passes; step s >= 1 is
  // within it when s is at most the last block and s + 1 blocks fit in
  // those bytes, a product per step instead of a division.
  class TChainBound {
   public:
    // After step 0's block was viewed or read through File's block site.
    void Note(const TCvxBlockedBinaryFile& File);
    bool Within(int32_t Steps) const {
      return Steps == 0 || (Steps <= LastStep && (int64_t{Steps} + 1) * BlockSize <= SeenBytes);
    }

   private:
    int64_t SeenBytes = 0;
    int32_t LastStep = 0;
    int32_t BlockSize = 0;
  };
  // Whether n may be the link of a block that is not a chain's last.
  bool IsChainLink(int32_t BlockNo) const { return BlockNo >= 1 && BlockNo <= FLastBlock; }
  int16_t MarkDamaged(int16_t Code);
  // Reads the header when an Undo or Update could not: 0 or -2.
  int16_t HeaderRead();
  // The piece a value from a source is read in.
  static constexpr int32_t ReadUnit = 64 * 1024;
  // Whether a piece from Start goes on from Pos: the same value, nothing
  // changed since, not before where Pos stands.
  bool ContinuesAt(const TCvxValuePosition& Pos, int32_t BlockIdx, int64_t Start) const;
  // Pos at the value's start: byte InBlock of block BlockNo.
  void BeginPosition(TCvxValuePosition& Pos, int32_t BlockIdx, int32_t BlockNo, int32_t InBlock) const;
  // Forgets Pos after a failed piece; answers Code.
  static int16_t LosePosition(TCvxValuePosition& Pos, int16_t Code);

  // The data bytes of a data block and of a blob's first block.
  int32_t DataSize() const { return FBlockSize - TBlobBlock::Data; }
  int32_t FirstDataSize() const { return FBlockSize - TBlobBlock::BlobData; }

  std::unique_ptr<TCvxClientStorage> FStorage;
  std::unique_ptr<TCvxStoragePageSite> FPage;
  // The header's own site, made at the first header write: it stays on
  // page 0 while FPage stays on the blocks, so neither rebinds per value.
  std::unique_ptr<TCvxStoragePageSite> FHeaderPage;
  TCvxEncryption* FEncryption = nullptr;
  bool FFixedBlockSize = false;
  int32_t FBlockSize;
  int16_t FVersion = 6;
  int32_t FNextBlock = 1;
  int32_t FLastBlock = 0;
  bool FDamaged = false;
  // The header copy is not the file's: an Undo or Update failed to read it.
  bool FHeaderUnread = false;
  bool FAppendOnly = false;
  std::vector<uint8_t> FWorkBlock;
  std::vector<uint8_t> FTempBlock;
  // The free-list blocks the chain being written took, by block number
  // (empty until it takes one): a free list that leads back to one of them
  // is damaged, and following it would write the chain over itself.
  std::vector<bool> FTakenFree;
  // The last block of the chain a whole read just walked to its end, from
  // its first block, while the storage's change count stays: freeing that
  // value then spares the walk to the chain's end (see FindChainEnd).
  struct TChainEnd {
    int32_t First = 0;
    int32_t Last = 0;
    uint64_t ChangeCount = 0;
  };
  TChainEnd FReadEnd;
  // Notes First .. Last as FReadEnd at the storage's change count now.
  void NoteReadEnd(int32_t First, int32_t Last);

 private:
  void ReadHeader();
  // ReadHeader and CheckHeader, noting the copy read.
  void ReadHeaderAgain();
  void AllocateBuffers();
  // A block holds at least its link, a blob's length and one byte.
  bool ValidBlockSize() const { return FBlockSize > TBlobBlock::BlobData && FBlockSize <= CVX_MAX_BLOCK_SIZE; }
  // The last block of the chain at BlockIdx, or a negative code.
  int32_t FindChainEnd(int32_t BlockIdx);
  // Checks the free block's link and notes the block taken: 0, or the file
  // marked damaged when the free list leaves the file or comes back.
  int16_t TakeFree(int32_t FreeLink);
  // Makes the chain from First to Last the head of the free list.
  int16_t FreeChain(int32_t First, int32_t Last);
};

// ANSI text with every line end stored as one CR, ended by a 0 byte.
class TCvxMemoFile : public TCvxBlockedBinaryFile {
 public:
  // Block size fixed at 256.
  explicit TCvxMemoFile(std::unique_ptr<TCvxClientStorage> Storage);

  // The text at BlockIdx, at most MaxLen characters (MaxLen < 0: all); a
  // stored CR becomes CR LF, or a blank with SupressCrLf. 0 or a negative code.
  int16_t ReadMemo(int32_t BlockIdx, std::string& Memo, int32_t MaxLen, bool SupressCrLf);
  // The text ReadMemo gives with CR LF appended to Out behind its bytes, so
  // that it needs no copy of its own; 0 or a negative code, which leaves
  // what this read appended.
  int16_t AppendMemo(int32_t BlockIdx, TkqByteBuffer& Out, int32_t MaxLen);
  // The length ReadMemo gives without limit and with CR LF, or a negative code.
  int32_t CalcMemoLength(int32_t BlockIdx);

  int32_t FreeBlockChain(int32_t BlockIdx) override;
  void FillBlockListItem(const uint8_t* Block, TBlobBlockListItem& Item) override;
  int16_t ReadPiece(TCvxValuePosition& Pos, int32_t BlockIdx, int64_t Start, int32_t Size, uint8_t* Dest) override;
  // ReadMemo without limit, line ends as CR LF.
  int16_t ReadString(int32_t BlockIdx, std::string& S) override;
  // A text holding byte 0 or 26, which end stored texts, is refused with
  // CVX_MEMO_TEXT_REFUSED rather than cut.
  int32_t WriteString(int32_t BlockIdx, const std::string& S) override;
  // What WriteString tests before it writes anything: 1 for a plain text
  // (no line end, no byte that ends texts), 0 for another it takes, or
  // CVX_MEMO_TEXT_REFUSED.
  static int32_t TestText(const std::string& S);
  // WriteString of a text that TestText answered Tested (0 or 1) for.
  int32_t WriteTestedString(int32_t BlockIdx, const std::string& S, int32_t Tested);
  // Refuses a text holding byte 0 or 26 as WriteString does, once a piece shows it.
  int32_t WriteSource(int32_t BlockIdx, TCvxValueSource& Source) override;
  // Walks the free list; reports nothing.
  int16_t Check() override;

 private:
  // ReadMemo into a sink that takes the text's runs.
  template <class TSink>
  int16_t ReadText(int32_t BlockIdx, TSink& Out, int32_t MaxLen, bool SupressCrLf);
  // A text being written piece by piece into the chain.
  struct TTextChain {
    int32_t First = 0;
    int32_t Pos = TBlobBlock::Data;
    bool AfterCr = false;  // the last byte put was a CR, so an LF next belongs to it
    // Blocks are written in place in the page rather than through the work
    // block: Block is the one being filled (nil before it is taken), Link
    // the link it gets unless it is the last.
    bool InPlace = false;
    uint8_t* Block = nullptr;
    int32_t Link = 0;
  };
  // Where the text ends in a data block (0 or 26), or -1.
  int32_t TextEnd(const uint8_t* Block) const;
  // Puts Pos at the first byte of the text at BlockIdx.
  int16_t StartPiece(TCvxValuePosition& Pos, int32_t BlockIdx);
  // Puts Size bytes of text into the chain: 0 or a negative code. Plain
  // tells that the text holds no line end and no byte that ends texts.
  int32_t PutText(TTextChain& Chain, const char* S, size_t Size, bool Plain = false);
  // Ends the chain: its first block or a negative code.
  int32_t EndText(TTextChain& Chain);
  int32_t AllocateText(TTextChain& Chain, bool IsLast);
  // Takes the block an in-place chain fills next: 0 or a negative code.
  int32_t TakeText(TTextChain& Chain);
};

// Bytes with a length word in the first block.
class TCvxBlobFile : public TCvxBlockedBinaryFile {
 public:
  // A new file takes its block size from SetBlockSize before NewFile.
  explicit TCvxBlobFile(std::unique_ptr<TCvxClientStorage> Storage);

  // The stored length of the value at BlockIdx, or a negative code.
  int32_t CalcBlobLength(int32_t BlockIdx);
  // The value's first two bytes as a word (0 for a shorter value), or the read error.
  int16_t ReadBlobType(int32_t BlockIdx);
  // Writes Size bytes as a new value, then frees the chain at BlockIdx.
  int32_t WriteData(int32_t BlockIdx, const void* Data, int32_t Size);

  int32_t FreeBlockChain(int32_t BlockIdx) override;
  void FillBlockListItem(const uint8_t* Block, TBlobBlockListItem& Item) override;
  int16_t ReadPiece(TCvxValuePosition& Pos, int32_t BlockIdx, int64_t Start, int32_t Size, uint8_t* Dest) override;
  int16_t ReadString(int32_t BlockIdx, std::string& S) override;
  // WriteData with the string's bytes.
  int32_t WriteString(int32_t BlockIdx, const std::string& S) override;
  int32_t WriteSource(int32_t BlockIdx, TCvxValueSource& Source) override;
  int16_t Check() override { return 0; }

 private:
  // Writes Size bytes that Fill (offset, count, destination; false on a
  // failure) gives block by block.
  template <class F>
  int32_t WriteBytes(int32_t Size, F Fill);
  int16_t ReadBytes(int32_t BlockIdx, std::string& S);
  // Puts Pos at the first stored byte of the value at BlockIdx.
  int16_t StartPiece(TCvxValuePosition& Pos, int32_t BlockIdx);
};
