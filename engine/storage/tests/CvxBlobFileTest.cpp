#include "engine/storage/CvxBlobFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "CvxFileTestSupport.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqCrypt.h"

using cvxfiletest::TTestFolder;

namespace {

// A text of Length characters without line ends.
std::string Text(size_t Length, char First = 'a') {
  std::string S(Length, ' ');
  for (size_t i = 0; i < Length; ++i) S[i] = static_cast<char>(First + i % 26);
  return S;
}

int32_t Int32At(const std::vector<uint8_t>& Bytes, size_t Offset) {
  return TkqMemory::ReadInt32(Bytes.data(), static_cast<int32_t>(Offset));
}

class CvxMemoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Memo = std::make_unique<TCvxMemoFile>(Folder.MakeStorage(u"t.cvxm"));
    ASSERT_EQ(Memo->NewFile(), 0);
  }
  // Closes the file, dropping what was not flushed, and opens it from disk.
  void Reopen() {
    Memo.reset();
    Memo = std::make_unique<TCvxMemoFile>(Folder.MakeStorage(u"t.cvxm"));
    ASSERT_EQ(Memo->Open(false, false), 0);
  }
  std::string Read(int32_t BlockIdx) {
    std::string S;
    EXPECT_EQ(Memo->ReadString(BlockIdx, S), 0);
    return S;
  }

  TTestFolder Folder;
  std::unique_ptr<TCvxMemoFile> Memo;
};

TEST_F(CvxMemoFileTest, NewFileHeaderAndFirstValueOnDisk) {
  int32_t Block = Memo->WriteString(0, "abc");
  ASSERT_EQ(Block, 1);
  Memo->Flush();
  std::vector<uint8_t> Bytes = Folder.FileBytes("t.cvxm");
  ASSERT_GE(Bytes.size(), 512u);
  EXPECT_EQ(Int32At(Bytes, 0), 2);    // next block
  EXPECT_EQ(Int32At(Bytes, 4), 1);    // last block
  EXPECT_EQ(Int32At(Bytes, 8), 256);  // block size
  EXPECT_EQ(Int32At(Bytes, 256), -1);
  EXPECT_EQ(std::string(Bytes.begin() + 260, Bytes.begin() + 264), std::string("abc\0", 4));
}

// The data part of a 256-byte block holds 252 bytes, and the text needs one
// more for its terminating 0.
TEST_F(CvxMemoFileTest, ChainsAtEveryBlockBoundary) {
  struct Case {
    size_t Length;
    int32_t Blocks;
  };
  const Case Cases[] = {{1, 1}, {251, 1}, {252, 2}, {253, 2}, {503, 2}, {504, 3}, {505, 3}, {755, 3}, {756, 4}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Length);
    ASSERT_EQ(Memo->Empty(), 0);
    std::string S = Text(C.Length);
    ASSERT_EQ(Memo->WriteString(0, S), 1);
    EXPECT_EQ(Memo->LastBlock(), C.Blocks);
    EXPECT_EQ(Memo->NextBlock(), C.Blocks + 1);
    EXPECT_EQ(Read(1), S);
    EXPECT_EQ(Memo->CalcMemoLength(1), static_cast<int32_t>(C.Length));
  }
}

TEST_F(CvxMemoFileTest, EmptyTextWritesNothing) {
  EXPECT_EQ(Memo->WriteString(0, ""), 0);
  EXPECT_EQ(Memo->LastBlock(), 0);
  EXPECT_EQ(Read(0), "");
  EXPECT_EQ(Memo->CalcMemoLength(0), 0);
}

TEST_F(CvxMemoFileTest, LineEndsAreStoredAsOneCr) {
  struct Case {
    std::string Written;
    std::string Stored;
    std::string Read;
    std::string Suppressed;
  };
  const Case Cases[] = {
      {"a\r\nb", "a\rb", "a\r\nb", "a b"},
      {"a\nb", "a\rb", "a\r\nb", "a b"},
      {"a\rb", "a\rb", "a\r\nb", "a b"},
      {"a\n\r\nb", "a\r\rb", "a\r\n\r\nb", "a  b"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Written);
    ASSERT_EQ(Memo->Empty(), 0);
    ASSERT_EQ(Memo->WriteString(0, C.Written), 1);
    Memo->Flush();
    std::vector<uint8_t> Bytes = Folder.FileBytes("t.cvxm");
    EXPECT_EQ(std::string(Bytes.begin() + 260, Bytes.begin() + 260 + C.Stored.size() + 1), C.Stored + '\0');
    EXPECT_EQ(Read(1), C.Read);
    std::string S;
    ASSERT_EQ(Memo->ReadMemo(1, S, -1, true), 0);
    EXPECT_EQ(S, C.Suppressed);
    EXPECT_EQ(Memo->CalcMemoLength(1), static_cast<int32_t>(C.Read.size()));
  }
}

// A line end at every place of a text that crosses a block border: the runs
// of plain bytes between them are found sixteen bytes at a time.
TEST_F(CvxMemoFileTest, ALineEndAtEveryPlaceReadsBack) {
  const char* const Ends[] = {"\r", "\n", "\r\n", "\n\r"};
  for (size_t At = 0; At < 300; ++At) {
    SCOPED_TRACE(At);
    const std::string End = Ends[At % 4];
    const std::string Plain = Text(300);
    const std::string Written = Plain.substr(0, At) + End + Plain.substr(At) + End + "z";
    std::string Expected;
    for (size_t I = 0; I < Written.size(); ++I) {
      if (Written[I] == '\n' && I > 0 && Written[I - 1] == '\r') continue;
      Expected += Written[I] == '\r' || Written[I] == '\n' ? std::string("\r\n") : std::string(1, Written[I]);
    }
    ASSERT_EQ(Memo->Empty(), 0);
    ASSERT_EQ(Memo->WriteString(0, Written), 1);
    EXPECT_EQ(Read(1), Expected);
  }
}

TEST_F(CvxMemoFileTest, ReadMemoStopsAtMaxLenAndDropsASplitPair) {
  ASSERT_EQ(Memo->WriteString(0, "ab\r\ncd"), 1);
  struct Case {
    int32_t MaxLen;
    std::string Read;
  };
  const Case Cases[] = {{0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\r\n"}, {5, "ab\r\nc"}, {100, "ab\r\ncd"}};
  for (const Case& C : Cases) {
    std::string S;
    ASSERT_EQ(Memo->ReadMemo(1, S, C.MaxLen, false), 0);
    EXPECT_EQ(S, C.Read) << C.MaxLen;
  }
}

// Plain bytes are taken in runs: a limit inside a run, at a block's end or
// past it cuts the text at exactly MaxLen characters.
TEST_F(CvxMemoFileTest, ReadMemoCutsALongRunAtMaxLen) {
  const std::string Whole = Text(600) + "\r\n" + Text(10, 'z');
  ASSERT_EQ(Memo->WriteString(0, Whole), 1);
  for (const int32_t MaxLen : {1, 251, 252, 253, 504, 599, 600, 601, 602, 611, 612, 1000}) {
    std::string S;
    ASSERT_EQ(Memo->ReadMemo(1, S, MaxLen, false), 0);
    EXPECT_EQ(S, Whole.substr(0, MaxLen == 601 ? 600 : static_cast<size_t>(MaxLen))) << MaxLen;
  }
}

TEST_F(CvxMemoFileTest, AFreedChainIsReusedFromTheFront) {
  int32_t Old = Memo->WriteString(0, Text(700));  // blocks 1, 2, 3
  ASSERT_EQ(Old, 1);
  ASSERT_EQ(Memo->WriteString(Old, ""), 0);
  EXPECT_EQ(Memo->NextBlock(), 1);
  ASSERT_EQ(Memo->WriteString(0, Text(400, 'k')), 1);  // blocks 1 and 2
  EXPECT_EQ(Memo->NextBlock(), 3);
  EXPECT_EQ(Memo->LastBlock(), 3);
  EXPECT_EQ(Read(1), Text(400, 'k'));
  ASSERT_EQ(Memo->WriteString(0, "x"), 3);
  EXPECT_EQ(Memo->NextBlock(), 4);
}

TEST_F(CvxMemoFileTest, ReplacingKeepsTheOldChainUntilTheNewValueIsWritten) {
  int32_t Old = Memo->WriteString(0, Text(300));  // blocks 1, 2
  int32_t New = Memo->WriteString(Old, Text(10, 'n'));
  EXPECT_EQ(New, 3);
  EXPECT_EQ(Read(New), Text(10, 'n'));
  EXPECT_EQ(Memo->NextBlock(), Old);
  EXPECT_EQ(Memo->WriteString(0, Text(300, 'p')), Old);
}

// A broken free list makes the new value fail; the old one stays readable.
TEST_F(CvxMemoFileTest, AFailedReplacementLeavesTheOldValue) {
  int32_t Freed = Memo->WriteString(0, Text(10));
  int32_t Old = Memo->WriteString(0, Text(600, 'o'));
  ASSERT_EQ(Memo->WriteString(Freed, ""), 0);
  Memo->Flush();
  std::vector<uint8_t> Bytes = Folder.FileBytes("t.cvxm");
  TkqMemory::WriteInt32(Bytes.data(), 256 * Freed, 9999);  // the free block's link
  Folder.WriteFileBytes("t.cvxm", Bytes);
  Reopen();
  EXPECT_EQ(Memo->WriteString(Old, Text(600, 'z')), CVX_BLOB_DAMAGED);
  EXPECT_TRUE(Memo->Damaged());
  EXPECT_EQ(Read(Old), Text(600, 'o'));
  EXPECT_EQ(Memo->WriteString(0, "x"), CVX_BLOB_DAMAGED);
}

// The new value goes to blocks the old one does not use, so whatever part of
// a flush reaches the disk, the old value on disk stays whole.
TEST_F(CvxMemoFileTest, AFlushThatFailsPartwayLeavesTheOldValueOnDisk) {
  const std::string OldText = Text(100 * 252, 'o');
  int32_t Old = Memo->WriteString(0, OldText);
  Memo->Flush();
  const std::vector<uint8_t> Saved = Folder.FileBytes("t.cvxm");
  // Header, the old chain's last block and the new value: five tiles.
  for (int Writes = 0; Writes < 5; ++Writes) {
    SCOPED_TRACE(Writes);
    Memo.reset();
    Folder.WriteFileBytes("t.cvxm", Saved);
    Reopen();
    ASSERT_GT(Memo->WriteString(Old, Text(100 * 252, 'n')), 0);
    Folder.FailAfterWrites(Writes);
    EXPECT_ANY_THROW(Memo->Flush());
    Folder.FailAfterWrites(-1);
    Reopen();
    EXPECT_EQ(Read(Old), OldText);
  }
}

TEST_F(CvxMemoFileTest, BrokenChainsAreReportedNotFollowed) {
  int32_t Block = Memo->WriteString(0, Text(600));
  Memo->Flush();
  std::vector<uint8_t> Bytes = Folder.FileBytes("t.cvxm");
  TkqMemory::WriteInt32(Bytes.data(), 256 * 2, Block);  // block 2 links back to block 1
  Folder.WriteFileBytes("t.cvxm", Bytes);
  Reopen();
  std::string S;
  EXPECT_EQ(Memo->ReadMemo(Block, S, -1, false), CVX_MEMO_CHAIN_BROKEN);
  EXPECT_EQ(Memo->CalcMemoLength(Block), CVX_MEMO_CHAIN_BROKEN);
  EXPECT_TRUE(Memo->Damaged());
  EXPECT_EQ(Memo->ReadMemo(77, S, -1, false), CVX_BLOB_READ_ERROR);
}

// A free list that leads back to a block the new chain took would have the
// chain written over itself: the write is refused and the other values stay.
TEST_F(CvxMemoFileTest, AFreeListThatLoopsIsDamagedNotWrittenOver) {
  for (int32_t LoopTo : {3, 2}) {  // block 3 back to itself, or to block 2
    SCOPED_TRACE(LoopTo);
    Memo.reset();
    Memo = std::make_unique<TCvxMemoFile>(Folder.MakeStorage(u"t.cvxm"));
    ASSERT_EQ(Memo->NewFile(), 0);
    const int32_t Kept = Memo->WriteString(0, "kept");
    ASSERT_EQ(Memo->WriteString(Memo->WriteString(0, Text(600)), "x"), 5);  // blocks 2..4 freed
    Memo->Flush();
    std::vector<uint8_t> Bytes = Folder.FileBytes("t.cvxm");
    TkqMemory::WriteInt32(Bytes.data(), 256 * 3, LoopTo);
    Folder.WriteFileBytes("t.cvxm", Bytes);
    Reopen();
    EXPECT_EQ(Memo->WriteString(0, Text(1000)), CVX_BLOB_DAMAGED);
    EXPECT_TRUE(Memo->Damaged());
    EXPECT_EQ(Read(Kept), "kept");
  }
}

// Files below level 5 may end a chain with any link: the text end marks it.
TEST_F(CvxMemoFileTest, LegacyChainsEndAtTheText) {
  int32_t Block = Memo->WriteString(0, Text(300));
  Memo->Flush();
  std::vector<uint8_t> Bytes = Folder.FileBytes("t.cvxm");
  TkqMemory::WriteInt32(Bytes.data(), 256 * 2, 0);
  Folder.WriteFileBytes("t.cvxm", Bytes);
  Reopen();
  Memo->SetVersion(4);
  EXPECT_EQ(Memo->WriteString(Block, ""), 0);
  EXPECT_EQ(Memo->NextBlock(), Block);
  Reopen();
  Memo->SetVersion(6);
  EXPECT_EQ(Memo->WriteString(Block, ""), CVX_MEMO_CHAIN_BROKEN);
}

TEST_F(CvxMemoFileTest, UndoDropsUnflushedValues) {
  ASSERT_EQ(Memo->WriteString(0, "kept"), 1);
  Memo->Flush();
  ASSERT_EQ(Memo->WriteString(0, "dropped"), 2);
  Memo->Undo();
  EXPECT_EQ(Memo->LastBlock(), 1);
  EXPECT_EQ(Read(1), "kept");
}

TEST_F(CvxMemoFileTest, BlocksAreEncipheredOneByOne) {
  TCvxFastEncryption Encryption(4711);
  Memo->SetEncryption(&Encryption);
  ASSERT_EQ(Memo->WriteString(0, "secret text"), 1);
  Memo->Flush();
  std::vector<uint8_t> Bytes = Folder.FileBytes("t.cvxm");
  EXPECT_EQ(Int32At(Bytes, 0), 2);  // the header stays plain
  std::vector<uint8_t> Block(Bytes.begin() + 256, Bytes.begin() + 512);
  Encryption.DecryptBlock(Block.data(), 256);
  EXPECT_EQ(Int32At(Block, 0), -1);
  EXPECT_EQ(std::string(Block.begin() + 4, Block.begin() + 15), "secret text");
  EXPECT_EQ(Read(1), "secret text");
}

// Freeing a chain links its last block to the free list's old head and
// leaves every other byte as it was, plain or enciphered; a chain that loops
// is reported when freed, not followed.
TEST_F(CvxMemoFileTest, AFreedChainsLastBlockLinksToTheOldFreeHead) {
  TCvxFastEncryption Encryption(4711);
  for (TCvxEncryption* Cipher : {static_cast<TCvxEncryption*>(nullptr), static_cast<TCvxEncryption*>(&Encryption)}) {
    SCOPED_TRACE(Cipher ? "enciphered" : "plain");
    Memo.reset();
    Memo = std::make_unique<TCvxMemoFile>(Folder.MakeStorage(u"t.cvxm"));
    ASSERT_EQ(Memo->NewFile(), 0);
    Memo->SetEncryption(Cipher);
    ASSERT_EQ(Memo->WriteString(Memo->WriteString(0, "a"), ""), 0);  // block 1 free
    const int32_t Chain = Memo->WriteString(0, Text(700));           // blocks 1, 2, 3
    ASSERT_EQ(Memo->WriteString(0, "b"), 4);
    ASSERT_EQ(Memo->WriteString(0, "c"), 5);
    ASSERT_EQ(Memo->WriteString(4, ""), 0);  // free list 4, then 6
    Memo->Flush();
    const std::vector<uint8_t> Before = Folder.FileBytes("t.cvxm");
    ASSERT_EQ(Memo->WriteString(Chain, ""), 0);
    EXPECT_EQ(Memo->NextBlock(), Chain);
    Memo->Flush();
    const std::vector<uint8_t> After = Folder.FileBytes("t.cvxm");
    ASSERT_EQ(After.size(), Before.size());
    for (size_t Block = 1; Block < After.size() / 256; ++Block) {
      std::vector<uint8_t> Old(Before.begin() + 256 * Block, Before.begin() + 256 * (Block + 1));
      std::vector<uint8_t> New(After.begin() + 256 * Block, After.begin() + 256 * (Block + 1));
      if (Cipher) {
        Cipher->DecryptBlock(Old.data(), 256);
        Cipher->DecryptBlock(New.data(), 256);
      }
      if (Block == 3) {
        EXPECT_EQ(Int32At(Old, 0), -1);
        EXPECT_EQ(Int32At(New, 0), 4);
        std::copy(Old.begin(), Old.begin() + 4, New.begin());
      }
      EXPECT_EQ(New, Old) << Block;
    }
    EXPECT_EQ(Memo->WriteString(0, Text(1000, 'r')), Chain);  // 1, 2, 3, then 4
    EXPECT_EQ(Read(Chain), Text(1000, 'r'));
    EXPECT_EQ(Read(5), "c");
    // Block 2 of a new chain linking back to its first block.
    const int32_t Looped = Memo->WriteString(0, Text(300, 'l'));
    Memo->Flush();
    std::vector<uint8_t> Bytes = Folder.FileBytes("t.cvxm");
    const size_t Second = 256 * static_cast<size_t>(Memo->NextBlock() - 1);
    if (Cipher) Cipher->DecryptBlock(Bytes.data() + Second, 256);
    TkqMemory::WriteInt32(Bytes.data(), static_cast<int32_t>(Second), Looped);
    if (Cipher) Cipher->EncryptBlock(Bytes.data() + Second, 256);
    Folder.WriteFileBytes("t.cvxm", Bytes);
    Reopen();
    Memo->SetEncryption(Cipher);
    EXPECT_EQ(Memo->WriteString(Looped, ""), CVX_MEMO_CHAIN_BROKEN);
    EXPECT_TRUE(Memo->Damaged());
  }
}

// The value at Value freed and its blocks taken by a longer one.
void FreeAndWriteLonger(TCvxMemoFile& File, int32_t Value) {
  ASSERT_EQ(File.WriteString(Value, ""), 0);
  ASSERT_EQ(File.WriteString(0, Text(700, 'w')), Value);  // the freed blocks and the free one after them
  ASSERT_EQ(File.LastBlock(), 4);
}

// A value read whole is freed without walking its chain again. Whatever
// happened between the read and the free (nothing, the chain freed and its
// blocks taken by a longer value, the same done by another opening of the
// file, a read cut short, a first block number with a flag bit), the free
// answers and writes what it does with no read before it.
// Freeing the old chain loads its last block again to link it to the free
// list: where that load is the read that fails, the write fails with the
// read's error, the file is not damaged and the old value stays readable.
TEST_F(CvxMemoFileTest, AFailedLoadOfTheFreedChainsEndIsAReadError) {
  const std::string OldText = Text(40 * 252, 'o');
  const int32_t Old = Memo->WriteString(0, OldText);
  Memo->Flush();
  Reopen();
  // With no room of its own the client keeps no page it only read.
  Folder.PageManager.UnregisterClient(TTestFolder::ClientHdl, 16 * 1024);
  // A whole read notes where the chain ends, so the free walks nothing.
  EXPECT_EQ(Read(Old), OldText);
  Folder.FileSystem.ResetCounts();
  Folder.FileSystem.FailRead(1, 23, true);
  const int32_t Result = Memo->WriteString(Old, Text(60 * 252, 'n'));
  const int64_t Reads = Folder.FileSystem.Reads();
  Folder.FileSystem.ClearFaults();
  Folder.PageManager.RegisterClient(TTestFolder::ClientHdl, 16 * 1024);
  EXPECT_EQ(Reads, 1);
  EXPECT_EQ(Result, CVX_BLOB_READ_ERROR);
  EXPECT_FALSE(Memo->Damaged());
  Memo->Undo();
  EXPECT_EQ(Read(Old), OldText);
  EXPECT_GT(Memo->WriteString(Old, "next"), 0);
}

// A new value takes freed blocks and new ones at the file's end, each bound
// before it is written: where that binding is the read that fails, and at
// every read after it, the write answers the read's error, the file is not
// damaged, and after an undo the old values stay and the next write goes
// through, as another opening then reads. Plain memo blocks are taken in
// place; enciphered ones and blobs go through the work block.
TEST(CvxBlockedFileReadFaults, AFailedBindingOfABlockToWriteIsAReadError) {
  struct TCase {
    const char* Name;
    bool IsBlob;
    bool Ciphered;
  };
  const TCase Cases[] = {{"plain memo", false, false}, {"enciphered memo", false, true}, {"blob", true, false}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTestFolder Folder;
    TCvxFastEncryption Encryption(4711);
    const std::u16string Name = Case.IsBlob ? u"t.cvxb" : u"t.cvxm";
    const auto Make = [&]() -> std::unique_ptr<TCvxBlockedBinaryFile> {
      std::unique_ptr<TCvxBlockedBinaryFile> File;
      if (Case.IsBlob) {
        auto Blob = std::make_unique<TCvxBlobFile>(Folder.MakeStorage(Name));
        Blob->SetBlockSize(512);
        File = std::move(Blob);
      } else {
        File = std::make_unique<TCvxMemoFile>(Folder.MakeStorage(Name));
      }
      if (Case.Ciphered) File->SetEncryption(&Encryption);
      return File;
    };
    const auto Read = [](TCvxBlockedBinaryFile& File, int32_t BlockIdx) {
      std::string S;
      EXPECT_EQ(File.ReadString(BlockIdx, S), 0);
      return S;
    };
    const std::string KeptText = Text(40 * 252, 'k'), FreedText = Text(12 * 252, 'f'), NewText = Text(20 * 252, 'n');
    int32_t Kept = 0;
    {
      auto File = Make();
      ASSERT_EQ(File->NewFile(), 0);
      // The new value takes the freed blocks at the front, then new ones in the
      // file's last tile, which it has not bound since the open, and past it.
      const int32_t Freed = File->WriteString(0, FreedText);
      Kept = File->WriteString(0, KeptText);
      ASSERT_GT(Kept, 0);
      ASSERT_EQ(File->WriteString(Freed, ""), 0);
      File->Flush();
    }
    const std::string FileName = Case.IsBlob ? "t.cvxb" : "t.cvxm";
    const std::vector<uint8_t> Start = Folder.FileBytes(FileName);
    int64_t Failed = 0;
    for (int64_t Nth = 1;; ++Nth) {
      SCOPED_TRACE(Nth);
      Folder.WriteFileBytes(FileName, Start);
      auto File = Make();
      ASSERT_EQ(File->Open(false, false), 0);
      // With no room of its own the client keeps no page it only read.
      Folder.PageManager.UnregisterClient(TTestFolder::ClientHdl, 16 * 1024);
      Folder.FileSystem.ResetCounts();
      Folder.FileSystem.FailRead(Nth, 23, true);
      const int32_t Result = File->WriteString(0, NewText);
      const int64_t Reads = Folder.FileSystem.Reads();
      Folder.FileSystem.ClearFaults();
      Folder.PageManager.RegisterClient(TTestFolder::ClientHdl, 16 * 1024);
      if (Reads < Nth) {
        EXPECT_GT(Result, 0);
        break;
      }
      ++Failed;
      EXPECT_EQ(Result, CVX_BLOB_READ_ERROR);
      EXPECT_FALSE(File->Damaged());
      File->Undo();
      EXPECT_EQ(Read(*File, Kept), KeptText);
      const int32_t Next = File->WriteString(0, NewText);
      ASSERT_GT(Next, 0);
      File->Flush();
      File.reset();
      auto Other = Make();
      ASSERT_EQ(Other->Open(false, false), 0);
      EXPECT_EQ(Read(*Other, Kept), KeptText);
      EXPECT_EQ(Read(*Other, Next), NewText);
    }
    EXPECT_GT(Failed, 0);
  }
}

TEST_F(CvxMemoFileTest, AFreeAfterAWholeReadWritesWhatAFreeAloneWrites) {
  struct TCase {
    const char* Name;
    int32_t MaxLen;
    int32_t Flag;  // or-ed into the first block number that is read and freed
    void (*Between)(TTestFolder& Folder, const std::u16string& Name, TCvxMemoFile& File, int32_t Value);
  };
  const TCase Cases[] = {
      {"nothing between", -1, 0, [](TTestFolder&, const std::u16string&, TCvxMemoFile&, int32_t) {}},
      {"a longer value in the freed blocks", -1, 0,
       [](TTestFolder&, const std::u16string&, TCvxMemoFile& File, int32_t Value) { FreeAndWriteLonger(File, Value); }},
      {"the same by another opening", -1, 0,
       [](TTestFolder& Folder, const std::u16string& Name, TCvxMemoFile& File, int32_t Value) {
         File.Flush();
         TCvxMemoFile Other(Folder.MakeStorage(Name));
         ASSERT_EQ(Other.Open(false, false), 0);
         FreeAndWriteLonger(Other, Value);
         Other.Flush();
         Other.Close();
         File.Update();
       }},
      {"a read cut short", 10, 0, [](TTestFolder&, const std::u16string&, TCvxMemoFile&, int32_t) {}},
      {"a flag bit in the first block number", -1, 0x10000000,
       [](TTestFolder&, const std::u16string&, TCvxMemoFile&, int32_t) {}},
  };
  struct TOutcome {
    int32_t Freed, Next, Last, Again;
    std::vector<uint8_t> Bytes;
  };
  int32_t Run = 0;
  const auto Play = [&](const TCase& Case, bool ReadFirst) {
    const std::u16string Name = u"f" + std::u16string(1, static_cast<char16_t>(u'a' + Run)) + u".cvxm";
    ++Run;
    TCvxMemoFile File(Folder.MakeStorage(Name));
    EXPECT_EQ(File.NewFile(), 0);
    const int32_t Value = File.WriteString(0, Text(300));  // blocks 1 and 2
    EXPECT_EQ(File.WriteString(0, "x"), 3);
    EXPECT_EQ(File.WriteString(File.WriteString(0, "y"), ""), 0);  // block 4 free, so the file keeps its size
    if (ReadFirst) {
      std::string S;
      EXPECT_EQ(File.ReadMemo(Value | Case.Flag, S, Case.MaxLen, false), 0);
    }
    Case.Between(Folder, Name, File, Value);
    TOutcome Out;
    Out.Freed = File.WriteString(Value | Case.Flag, "");
    Out.Next = File.NextBlock();
    Out.Last = File.LastBlock();
    Out.Again = File.WriteString(0, Text(1000, 'q'));
    File.Flush();
    File.Close();
    std::string Utf8(Name.begin(), Name.end());
    Out.Bytes = Folder.FileBytes(Utf8);
    return Out;
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TOutcome Alone = Play(Case, false);
    const TOutcome Read = Play(Case, true);
    EXPECT_EQ(Read.Freed, Alone.Freed);
    EXPECT_EQ(Read.Next, Alone.Next);
    EXPECT_EQ(Read.Last, Alone.Last);
    EXPECT_EQ(Read.Again, Alone.Again);
    EXPECT_EQ(Read.Bytes, Alone.Bytes);
  }
}

// A text as a source, read in pieces.
class TTextSource : public TCvxValueSource {
 public:
  explicit TTextSource(std::string Text) : FText(std::move(Text)) {}
  int64_t Size() const override { return static_cast<int64_t>(FText.size()); }
  bool Read(int64_t Start, void* Dest, int32_t Count) override {
    FText.copy(static_cast<char*>(Dest), static_cast<size_t>(Count), static_cast<size_t>(Start));
    return true;
  }

 private:
  std::string FText;
};

// Every block of a new chain holds its link, its part of the stored text
// and, in the last, the text's end and zeros to the block's end, whatever
// the blocks it reuses from the free list and the texts written before it
// held: through WriteString and WriteSource, plain, with an encryption that
// leaves blocks as they are, and enciphered.
TEST_F(CvxMemoFileTest, EveryBlockOfANewChainIsWrittenWhole) {
  TCvxNoEncryption Unchanged;
  TCvxFastEncryption Fast(4711);
  const std::pair<const char*, TCvxEncryption*> Ciphers[] = {{"plain", nullptr}, {"unchanged", &Unchanged}, {"fast", &Fast}};
  // The stored form: every line end one CR.
  const auto Stored = [](const std::string& S) {
    std::string Out;
    for (size_t i = 0; i < S.size(); ++i) {
      if (S[i] == '\n' && i > 0 && S[i - 1] == '\r') continue;
      Out += S[i] == '\n' ? '\r' : S[i];
    }
    return Out;
  };
  for (const auto& [Label, Cipher] : Ciphers) {
    SCOPED_TRACE(Label);
    Memo.reset();
    Memo = std::make_unique<TCvxMemoFile>(Folder.MakeStorage(u"t.cvxm"));
    ASSERT_EQ(Memo->NewFile(), 0);
    Memo->SetEncryption(Cipher);
    int32_t Value = Memo->WriteString(0, std::string(3000, 'x'));
    ASSERT_GT(Value, 0);
    for (const size_t Length : {1, 2, 250, 251, 252, 253, 300, 503, 504, 505, 1000, 7}) {
      for (const bool FromSource : {false, true}) {
        SCOPED_TRACE(testing::Message() << Length << (FromSource ? " from a source" : ""));
        std::string S = Text(Length, FromSource ? 'A' : 'a');
        if (Length > 20) S.replace(10, 2, "\r\n");
        if (Length > 40) S[30] = '\n';
        TTextSource Source(S);
        Value = FromSource ? Memo->WriteSource(Value, Source) : Memo->WriteString(Value, S);
        ASSERT_GT(Value, 0);
        const std::string StoredText = Stored(S);
        std::string ReadBack;
        for (const char C : StoredText) ReadBack += C == '\r' ? std::string("\r\n") : std::string(1, C);
        EXPECT_EQ(Read(Value), ReadBack);
        Memo->Flush();
        const std::vector<uint8_t> Bytes = Folder.FileBytes("t.cvxm");
        int32_t BlockNo = Value;
        for (size_t At = 0; BlockNo != CVX_LAST_LINK; At += 252) {
          SCOPED_TRACE(BlockNo);
          ASSERT_LE(static_cast<size_t>(BlockNo + 1) * 256, Bytes.size());
          std::vector<uint8_t> Block(Bytes.begin() + 256 * BlockNo, Bytes.begin() + 256 * (BlockNo + 1));
          if (Cipher) Cipher->DecryptBlock(Block.data(), 256);
          std::vector<uint8_t> Expected(256, 0);
          std::copy(Block.begin(), Block.begin() + 4, Expected.begin());
          const size_t From = std::min(At, StoredText.size());
          const size_t Part = std::min<size_t>(252, StoredText.size() - From);
          std::copy_n(StoredText.begin() + static_cast<std::ptrdiff_t>(From), Part, Expected.begin() + 4);
          EXPECT_EQ(Block, Expected);
          BlockNo = Int32At(Block, 0);
          ASSERT_EQ(BlockNo == CVX_LAST_LINK, At + 252 > StoredText.size());
        }
      }
    }
  }
}

// A text written in place in the page leaves what the same text written
// through the work block (from a source) leaves: the result, the header's
// numbers, the text read back, the file after a flush, and the same file
// after a later write is undone. With any one read of the file failing
// (the old chain's walk, a free block, a new tile), and with a cache so
// small that every page let go is spilled before the next is bound.
TEST_F(CvxMemoFileTest, AWriteInPlaceLeavesWhatAWriteThroughTheWorkBlockLeaves) {
  ASSERT_EQ(Memo->WriteString(0, "kept"), 1);
  // The old value in tile 0, the free blocks alone in tile 2.
  const int32_t Old = Memo->WriteString(0, Text(30 * 252 - 1, 'o'));  // blocks 2 .. 31
  ASSERT_EQ(Memo->WriteString(0, Text(31 * 252, 'm')), 32);  // blocks 32 .. 63
  const int32_t Freed = Memo->WriteString(0, Text(3 * 252, 'f'));  // blocks 64 .. 67, three of them full
  ASSERT_EQ(Memo->WriteString(Freed, ""), 0);
  Memo->Flush();
  const std::vector<uint8_t> Saved = Folder.FileBytes("t.cvxm");
  // Within the free blocks (the last one taken full of older text),
  // or past them into a tile the file does not have yet.
  std::string New;
  struct TOutcome {
    int32_t Result = 0;
    int32_t Next = 0;
    int32_t Last = 0;
    bool Damaged = false;
    int32_t Later = 0;
    std::string Again;
    std::vector<uint8_t> Bytes;
    std::vector<uint8_t> Undone;
  };
  const auto Play = [&](bool InPlace, int64_t FailAt, bool Spill) {
    TOutcome Outcome;
    Memo.reset();
    Folder.WriteFileBytes("t.cvxm", Saved);
    Reopen();
    if (Spill) Folder.PageManager.UnregisterClient(TTestFolder::ClientHdl, 16 * 1024);
    Folder.FileSystem.ClearFaults();
    Folder.FileSystem.ResetCounts();
    if (FailAt > 0) Folder.FileSystem.FailRead(FailAt);
    TTextSource Source(New);
    Outcome.Result = InPlace ? Memo->WriteString(Old, New) : Memo->WriteSource(Old, Source);
    Folder.FileSystem.ClearFaults();
    Outcome.Next = Memo->NextBlock();
    Outcome.Last = Memo->LastBlock();
    Outcome.Damaged = Memo->Damaged();
    Outcome.Again = Read(Outcome.Result > 0 ? Outcome.Result : Old);
    Memo->Flush();
    Outcome.Bytes = Folder.FileBytes("t.cvxm");
    // A later write in place, undone, leaves the flushed file and value.
    Outcome.Later = Memo->WriteString(Outcome.Result > 0 ? Outcome.Result : Old, Text(700, 'u'));
    Memo->Undo();
    EXPECT_EQ(Read(Outcome.Result > 0 ? Outcome.Result : Old), Outcome.Again);
    Memo->Flush();
    Outcome.Undone = Folder.FileBytes("t.cvxm");
    if (Spill) Folder.PageManager.RegisterClient(TTestFolder::ClientHdl, 16 * 1024);
    return Outcome;
  };
  int Failed = 0;
  int Later = 0;
  for (const size_t Length : {600, 9000}) {
    New = Text(Length, 'n');
    New.replace(251, 2, "\r\n");
    New[503] = '\n';
    for (const bool Spill : {false, true}) {
      for (int64_t FailAt = 0; FailAt <= 12; ++FailAt) {
        SCOPED_TRACE(testing::Message() << Length << (Spill ? ", spilling" : "") << ", read " << FailAt << " fails");
        const TOutcome Work = Play(false, FailAt, Spill);
        const TOutcome InPlace = Play(true, FailAt, Spill);
        if (Work.Result < 0) ++Failed;
        if (InPlace.Later > 0) ++Later;
        EXPECT_EQ(InPlace.Result, Work.Result);
        EXPECT_EQ(InPlace.Next, Work.Next);
        EXPECT_EQ(InPlace.Last, Work.Last);
        EXPECT_EQ(InPlace.Damaged, Work.Damaged);
        EXPECT_EQ(InPlace.Later, Work.Later);
        EXPECT_EQ(InPlace.Again, Work.Again);
        EXPECT_EQ(InPlace.Again, Work.Result > 0 ? New.substr(0, 251) + "\r\n" + New.substr(253, 250) + "\r\n" + New.substr(504) : Text(30 * 252 - 1, 'o'));
        EXPECT_TRUE(InPlace.Bytes == Work.Bytes);
        EXPECT_TRUE(InPlace.Undone == InPlace.Bytes);
        EXPECT_TRUE(Work.Undone == Work.Bytes);
      }
    }
  }
  // Some reads failed the write, and the last ones came after it.
  EXPECT_GT(Failed, 2);
  EXPECT_LT(Failed, 48);
  EXPECT_GT(Later, 40);
}

// A text written whole leaves what the same text written from a source
// leaves (its runs searched piece by piece through the work block): the
// result, the header's numbers, the text read back and the file after a
// flush. Texts of every length around the blocks' room, plain throughout
// (every byte value that ends no run, the low ones included) or with one
// line end, pair, or refused byte at the first or last place, around the
// search's groups of sixteen and thirty-two or at a block's border; over a
// free list and an old chain, with any one read of the file failing, and
// with writes failing while a small cache spills.
TEST_F(CvxMemoFileTest, AWholeTextLeavesWhatItsPiecesLeaveAtEveryLengthAndStop) {
  // The old value in tile 0, the free blocks alone in tile 2.
  ASSERT_EQ(Memo->WriteString(0, "kept"), 1);
  const int32_t Old = Memo->WriteString(0, Text(30 * 252 - 1, 'o'));  // blocks 2 .. 31
  ASSERT_EQ(Memo->WriteString(0, Text(31 * 252, 'm')), 32);           // blocks 32 .. 63
  const int32_t Freed = Memo->WriteString(0, Text(3 * 252, 'f'));      // blocks 64 .. 67
  ASSERT_EQ(Memo->WriteString(Freed, ""), 0);
  Memo->Flush();
  const std::vector<uint8_t> Saved = Folder.FileBytes("t.cvxm");
  std::string Plain;
  for (int V = 1; Plain.size() < 9000; V = V % 255 + 1)
    if (V != '\r' && V != '\n' && V != 26) Plain += static_cast<char>(V);
  struct TOutcome {
    int32_t Result = 0;
    int32_t Next = 0;
    int32_t Last = 0;
    bool Damaged = false;
    std::string Again;
    std::vector<uint8_t> Bytes;
  };
  enum class TFault { None, Read, Write };
  const auto Play = [&](const std::string& S, bool Whole, TFault Fault, int64_t At) {
    TOutcome Outcome;
    Memo.reset();
    Folder.WriteFileBytes("t.cvxm", Saved);
    Reopen();
    Folder.FileSystem.ClearFaults();
    Folder.FileSystem.ResetCounts();
    if (Fault == TFault::Write) Folder.PageManager.UnregisterClient(TTestFolder::ClientHdl, 16 * 1024);
    if (Fault == TFault::Read) Folder.FileSystem.FailRead(At);
    if (Fault == TFault::Write) Folder.FileSystem.FailWrite(At, 112, true);
    TTextSource Source(S);
    Outcome.Result = Whole ? Memo->WriteString(Old, S) : Memo->WriteSource(Old, Source);
    Folder.FileSystem.ClearFaults();
    Outcome.Next = Memo->NextBlock();
    Outcome.Last = Memo->LastBlock();
    Outcome.Damaged = Memo->Damaged();
    std::string Again;
    Memo->ReadString(Outcome.Result > 0 ? Outcome.Result : Old, Again);
    Outcome.Again = Again;
    Memo->Flush();
    Outcome.Bytes = Folder.FileBytes("t.cvxm");
    if (Fault == TFault::Write) Folder.PageManager.RegisterClient(TTestFolder::ClientHdl, 16 * 1024);
    return Outcome;
  };
  const auto Expect = [&](const std::string& S, TFault Fault, int64_t At) {
    const TOutcome Pieces = Play(S, false, Fault, At);
    const TOutcome Whole = Play(S, true, Fault, At);
    EXPECT_EQ(Whole.Result, Pieces.Result);
    EXPECT_EQ(Whole.Next, Pieces.Next);
    EXPECT_EQ(Whole.Last, Pieces.Last);
    EXPECT_EQ(Whole.Damaged, Pieces.Damaged);
    EXPECT_EQ(Whole.Again, Pieces.Again);
    EXPECT_TRUE(Whole.Bytes == Pieces.Bytes);
    return Pieces.Result;
  };
  const std::string Stops[] = {"\r", "\n", "\r\n", std::string(1, '\0'), "\x1a"};
  int Written = 0;
  int Refused = 0;
  for (const size_t Length : {1, 2, 15, 16, 17, 31, 32, 33, 48, 251, 252, 253, 283, 284, 503, 504, 505, 1000}) {
    const std::string Whole = Plain.substr(0, Length);
    SCOPED_TRACE(Length);
    if (Expect(Whole, TFault::None, 0) > 0) ++Written;
    EXPECT_EQ(Play(Whole, true, TFault::None, 0).Again, Whole);
    for (const std::string& StopText : Stops) {
      for (const size_t Place :
           {size_t{0}, Length - 1, size_t{15}, size_t{16}, size_t{31}, size_t{32}, size_t{251}, size_t{252}}) {
        if (Place >= Length) continue;
        SCOPED_TRACE(testing::Message() << "stop " << static_cast<int>(StopText[0]) << " at " << Place);
        std::string S = Whole;
        S.replace(Place, std::min(StopText.size(), Length - Place), StopText);
        const int32_t Result = Expect(S, TFault::None, 0);
        if (Result == CVX_MEMO_TEXT_REFUSED) ++Refused;
      }
    }
  }
  // Plain and mixed texts, each read or write failing in turn.
  int Failed = 0;
  for (const size_t Length : {600, 9000}) {
    for (const bool Mixed : {false, true}) {
      std::string S = Plain.substr(0, Length);
      if (Mixed) S.replace(300, 2, "\r\n");
      for (const TFault Fault : {TFault::Read, TFault::Write}) {
        for (int64_t At = 1; At <= 12; ++At) {
          SCOPED_TRACE(testing::Message() << Length << (Mixed ? " mixed" : " plain")
                                          << (Fault == TFault::Read ? ", read " : ", write ") << At << " fails");
          if (Expect(S, Fault, At) < 0) ++Failed;
        }
      }
    }
  }
  EXPECT_EQ(Written, 18);
  EXPECT_GT(Refused, 40);
  EXPECT_GT(Failed, 2);
}

TEST_F(CvxMemoFileTest, BlockListMarksTextEnds) {
  ASSERT_EQ(Memo->WriteString(0, Text(300)), 1);
  TBlobBlockList List;
  int32_t Count = 0;
  int32_t FirstFree = 0;
  ASSERT_EQ(Memo->CreateBlockList(List, Count, FirstFree), 0);
  ASSERT_EQ(Count, 2);
  ASSERT_EQ(List.size(), 2u);
  EXPECT_EQ(FirstFree, 3);
  EXPECT_EQ(List[0].NextBlockNo, 2);
  EXPECT_FALSE(List[0].IsLast);
  EXPECT_EQ(List[0].BlobSize, -1);
  EXPECT_EQ(List[1].NextBlockNo, -1);
  EXPECT_TRUE(List[1].IsLast);
}

class CvxBlobFileTest : public ::testing::Test {
 protected:
  void Create(int32_t BlockSize) {
    Blob = std::make_unique<TCvxBlobFile>(Folder.MakeStorage(u"t.cvxb"));
    Blob->SetBlockSize(BlockSize);
    ASSERT_EQ(Blob->NewFile(), 0);
  }

  TTestFolder Folder;
  std::unique_ptr<TCvxBlobFile> Blob;
};

TEST_F(CvxBlobFileTest, ValuesFillBlocksUpToTheirSize) {
  Create(512);
  struct Case {
    int32_t Size;
    int32_t Blocks;
  };
  const Case Cases[] = {{1, 1}, {504, 1}, {505, 2}, {1012, 2}, {1013, 3}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Size);
    ASSERT_EQ(Blob->Empty(), 0);
    std::string Data = Text(C.Size);
    ASSERT_EQ(Blob->WriteString(0, Data), 1);
    EXPECT_EQ(Blob->LastBlock(), C.Blocks);
    std::string S;
    ASSERT_EQ(Blob->ReadString(1, S), 0);
    EXPECT_EQ(S, Data);
    EXPECT_EQ(Blob->CalcBlobLength(1), C.Size);
  }
}

TEST_F(CvxBlobFileTest, AnEmptyValueHasNoBlock) {
  Create(512);
  int32_t Old = Blob->WriteData(0, "abc", 3);
  EXPECT_EQ(Blob->WriteData(Old, nullptr, 0), 0);
  EXPECT_EQ(Blob->NextBlock(), Old);
  EXPECT_EQ(Blob->CalcBlobLength(0), 0);
}

TEST_F(CvxBlobFileTest, BlobTypeIsTheFirstWord) {
  Create(512);
  int32_t Two = Blob->WriteData(0, "\x34\x12zz", 4);
  int32_t One = Blob->WriteData(0, "\x34", 1);
  EXPECT_EQ(Blob->ReadBlobType(Two), 0x1234);
  EXPECT_EQ(Blob->ReadBlobType(One), 0);
}

TEST_F(CvxBlobFileTest, HeaderAndFirstBlockOnDisk) {
  Create(1024);
  ASSERT_EQ(Blob->WriteData(0, "xyz", 3), 1);
  Blob->Flush();
  std::vector<uint8_t> Bytes = Folder.FileBytes("t.cvxb");
  EXPECT_EQ(Int32At(Bytes, 0), 2);
  EXPECT_EQ(Int32At(Bytes, 4), 1);
  EXPECT_EQ(Int32At(Bytes, 8), 1024);
  EXPECT_EQ(Int32At(Bytes, 1024), -1);
  EXPECT_EQ(Int32At(Bytes, 1028), 3);
  EXPECT_EQ(std::string(Bytes.begin() + 1032, Bytes.begin() + 1035), "xyz");
}

TEST_F(CvxBlobFileTest, OpenTakesTheStoredBlockSize) {
  struct Case {
    int32_t Stored;
    int32_t BlockSize;
    bool Damaged;
  };
  const Case Cases[] = {{2048, 2048, false}, {0, 4096, false}, {70000, 70000, true}, {-5, -5, true}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Stored);
    std::vector<uint8_t> Bytes(8192, 0);
    TkqMemory::WriteInt32(Bytes.data(), 0, 1);
    TkqMemory::WriteInt32(Bytes.data(), 8, C.Stored);
    Folder.WriteFileBytes("b.cvxb", Bytes);
    TCvxBlobFile File(Folder.MakeStorage(u"b.cvxb"));
    ASSERT_EQ(File.Open(false, false), 0);
    EXPECT_EQ(File.BlockSize(), C.BlockSize);
    EXPECT_EQ(File.Damaged(), C.Damaged);
    if (C.Damaged) {
      EXPECT_EQ(File.WriteData(0, "abc", 3), CVX_BLOB_DAMAGED);
    }
  }
}

TEST_F(CvxBlobFileTest, AFileShorterThanItsHeaderIsDamaged) {
  std::vector<uint8_t> Bytes(8192, 0);
  TkqMemory::WriteInt32(Bytes.data(), 0, 40);
  TkqMemory::WriteInt32(Bytes.data(), 4, 39);
  TkqMemory::WriteInt32(Bytes.data(), 8, 512);
  Folder.WriteFileBytes("b.cvxb", Bytes);
  TCvxBlobFile File(Folder.MakeStorage(u"b.cvxb"));
  ASSERT_EQ(File.Open(false, false), 0);
  EXPECT_TRUE(File.Damaged());
  TBlobBlockList List;
  int32_t Count = 0;
  int32_t FirstFree = 0;
  EXPECT_EQ(File.CreateBlockList(List, Count, FirstFree), 1);
  EXPECT_EQ(Count, 15);
  EXPECT_EQ(FirstFree, 40);
}

TEST_F(CvxBlobFileTest, ImplausibleLengthsMarkTheFileDamaged) {
  Create(512);
  int32_t Block = Blob->WriteData(0, "abc", 3);
  Blob->Flush();
  std::vector<uint8_t> Bytes = Folder.FileBytes("t.cvxb");
  TkqMemory::WriteInt32(Bytes.data(), 512 + 4, -1);
  Folder.WriteFileBytes("t.cvxb", Bytes);
  Blob.reset();
  Blob = std::make_unique<TCvxBlobFile>(Folder.MakeStorage(u"t.cvxb"));
  ASSERT_EQ(Blob->Open(false, false), 0);
  EXPECT_EQ(Blob->CalcBlobLength(Block), CVX_BLOB_DAMAGED);
  std::string S;
  EXPECT_EQ(Blob->ReadString(Block, S), CVX_BLOB_DAMAGED);
  EXPECT_TRUE(Blob->Damaged());
}

TEST_F(CvxBlobFileTest, CopyFromWritesANewValue) {
  Create(512);
  TCvxMemoFile Memo(Folder.MakeStorage(u"t.cvxm"));
  ASSERT_EQ(Memo.NewFile(), 0);
  int32_t Source = Memo.WriteString(0, "a\nb");
  ASSERT_EQ(Blob->CopyFrom(Memo, Source), 1);
  std::string S;
  ASSERT_EQ(Blob->ReadString(1, S), 0);
  EXPECT_EQ(S, "a\r\nb");
}

TEST_F(CvxBlobFileTest, BlockListCarriesLengths) {
  Create(512);
  ASSERT_EQ(Blob->WriteString(0, Text(600)), 1);
  TBlobBlockList List;
  int32_t Count = 0;
  int32_t FirstFree = 0;
  ASSERT_EQ(Blob->CreateBlockList(List, Count, FirstFree), 0);
  ASSERT_EQ(Count, 2);
  EXPECT_EQ(List[0].BlobSize, 600);
  EXPECT_EQ(List[0].NextBlockNo, 2);
  EXPECT_EQ(List[1].NextBlockNo, -1);
  EXPECT_FALSE(List[0].IsLast);
}

}  // namespace

namespace {

// Reads the value at Block in pieces of Size, one after the other, and at
// pieces that go back or jump ahead; each must equal the whole read.
void ExpectPiecesMatch(TCvxBlockedBinaryFile& File, int32_t Block, const std::string& Whole) {
  for (int32_t Size : {1, 3, 251, 252, 253, 4096, 5000}) {
    SCOPED_TRACE(Size);
    TCvxValuePosition Pos;
    std::string Back(Whole.size(), '\0');
    for (size_t At = 0; At < Whole.size(); At += static_cast<size_t>(Size)) {
      const int32_t Count = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(Size), Whole.size() - At));
      ASSERT_EQ(File.ReadPiece(Pos, Block, static_cast<int64_t>(At), Count, reinterpret_cast<uint8_t*>(&Back[At])), 0);
    }
    EXPECT_EQ(Back, Whole);
  }
  TCvxValuePosition Pos;
  for (size_t Start : {Whole.size() / 2, size_t{7}, Whole.size() - 9, size_t{0}, Whole.size() / 3}) {
    std::string Piece(9, '\0');
    ASSERT_EQ(File.ReadPiece(Pos, Block, static_cast<int64_t>(Start), 9, reinterpret_cast<uint8_t*>(Piece.data())), 0);
    EXPECT_EQ(Piece, Whole.substr(Start, 9)) << Start;
  }
  uint8_t Beyond[2];
  EXPECT_LT(File.ReadPiece(Pos, Block, static_cast<int64_t>(Whole.size()) - 1, 2, Beyond), 0);
}

TEST_F(CvxMemoFileTest, PiecesEqualTheWholeTextAcrossBlocksAndLineEnds) {
  std::string S;
  // Line ends at and around every block border, so pairs split between pieces.
  for (size_t I = 0; S.size() < 3000; ++I) S += I % 5 == 0 ? std::string(250 + I % 4, 'x') + "\r\n" : "ab\r\ncd";
  const int32_t Block = Memo->WriteString(0, S);
  ASSERT_GT(Block, 0);
  ExpectPiecesMatch(*Memo, Block, Read(Block));
}

// Runs of plain text are measured sixteen bytes at a time: every byte that
// ends no run, at every place of such a group, alone or before a line end.
TEST_F(CvxMemoFileTest, EveryPlainByteReadsBackAtEveryPlace) {
  std::string Written, Expected, Suppressed;
  for (int V = 1; V < 256; ++V) {
    if (V == '\r' || V == '\n' || V == 26) continue;
    for (size_t At = 0; At < 17; ++At) {
      const std::string Run = std::string(At, 'a') + static_cast<char>(V);
      const bool LineEnd = At % 3 == 0;
      Written += Run + (LineEnd ? "\n" : "");
      Expected += Run + (LineEnd ? "\r\n" : "");
      Suppressed += Run + (LineEnd ? " " : "");
    }
  }
  const int32_t Block = Memo->WriteString(0, Written);
  ASSERT_GT(Block, 0);
  EXPECT_EQ(Read(Block), Expected);
  std::string S;
  ASSERT_EQ(Memo->ReadMemo(Block, S, -1, true), 0);
  EXPECT_EQ(S, Suppressed);
  ExpectPiecesMatch(*Memo, Block, Expected);
}

// Runs are searched sixty-four bytes at a time, then in smaller groups: a
// stop, or a low byte that ends no run with a line end later, at every place
// of texts around those groups' sizes. A text holding 0 or 26 is refused and
// leaves the file as it was; any other reads back as its bytes one by one
// say, whole and in pieces.
TEST_F(CvxMemoFileTest, AStopAtEveryPlaceOfTheSearchsGroupsTakesEffectThere) {
  const auto Expected = [](const std::string& S) {
    std::string Read;
    for (size_t I = 0; I < S.size(); ++I) {
      if (S[I] == '\n' && I > 0 && S[I - 1] == '\r') continue;
      Read += S[I] == '\r' || S[I] == '\n' ? std::string("\r\n") : std::string(1, S[I]);
    }
    return Read;
  };
  const char Stops[] = {'\0', '\x1a', '\r', '\n'};
  const char LowBytes[] = {'\x01', '\t', '\x19'};
  int Refused = 0;
  int Written = 0;
  for (const size_t Length : {63, 64, 65, 80, 95, 96, 97, 127, 128, 129, 191, 192, 193, 252, 255, 256, 257, 320}) {
    for (size_t Place = 0; Place < Length; ++Place) {
      std::vector<std::string> Texts;
      for (const char Stop : Stops) {
        Texts.push_back(Text(Length));
        Texts.back()[Place] = Stop;
      }
      // A low byte first, so its group is searched for stops and none found;
      // the line end after it lies in that group, the next or a later one.
      const size_t Later = Place + 1 + (Place * 37 + 11) % 150;
      if (Later < Length) {
        Texts.push_back(Text(Length));
        Texts.back()[Place] = LowBytes[Place % 3];
        Texts.back()[Later] = '\n';
      }
      for (const std::string& S : Texts) {
        SCOPED_TRACE(testing::Message() << Length << " bytes, byte " << static_cast<int>(S[Place]) << " at " << Place);
        ASSERT_EQ(Memo->Empty(), 0);
        const bool Refuse = S.find('\0') != std::string::npos || S.find('\x1a') != std::string::npos;
        const int32_t Result = Memo->WriteString(0, S);
        if (Refuse) {
          EXPECT_EQ(Result, CVX_MEMO_TEXT_REFUSED);
          EXPECT_EQ(Memo->NextBlock(), 1);
          EXPECT_EQ(Memo->LastBlock(), 0);
          ++Refused;
          continue;
        }
        ASSERT_EQ(Result, 1);
        const std::string Back = Expected(S);
        EXPECT_EQ(Read(1), Back);
        EXPECT_EQ(Memo->CalcMemoLength(1), static_cast<int32_t>(Back.size()));
        if (Place % 16 == 0) ExpectPiecesMatch(*Memo, 1, Back);
        ++Written;
      }
    }
  }
  EXPECT_EQ(Refused, 2 * 2860);
  EXPECT_GT(Written, 2 * 2860);
}

TEST_F(CvxBlobFileTest, PiecesEqualTheWholeValue) {
  Create(512);
  std::string S(5000, '\0');
  for (size_t I = 0; I < S.size(); ++I) S[I] = static_cast<char>(I * 13 + I / 511);
  const int32_t Block = Blob->WriteString(0, S);
  ASSERT_GT(Block, 0);
  ExpectPiecesMatch(*Blob, Block, S);
}

// Freeing a value leaves what writing the empty value over it leaves, in
// either kind of file: the answer, the header's numbers, the damaged mark,
// what is left to flush, the next value written and the file after a flush.
// A value alone, a chain over two tiles, no value, a flag bit in the block
// number; read whole first, or read and then freed and taken by another
// opening; plain and enciphered, at both chain levels, append only, with a
// chain that loops; each read failing in turn from a cold cache, and each
// write failing while a small cache spills.
TEST(CvxBlockedFileFree, FreeingAValueLeavesWhatAnEmptyWriteLeaves) {
  cvxfiletest::TTestFolder Folder;
  TCvxFastEncryption Encryption(4711);
  enum class TKind { Memo, Blob };
  enum class TFault { None, Read, Write };
  struct TSetting {
    TKind Kind;
    TCvxEncryption* Cipher;
    int16_t Level;
    bool AppendOnly;
    bool Looped;
  };
  const TSetting Settings[] = {
      {TKind::Memo, nullptr, 6, false, false},     {TKind::Memo, &Encryption, 6, false, false},
      {TKind::Memo, nullptr, 4, false, false},     {TKind::Memo, &Encryption, 4, false, false},
      {TKind::Memo, nullptr, 6, true, false},      {TKind::Memo, nullptr, 6, false, true},
      {TKind::Memo, &Encryption, 6, false, true},  {TKind::Blob, nullptr, 6, false, false},
      {TKind::Blob, &Encryption, 6, false, false}, {TKind::Blob, nullptr, 4, false, false},
      {TKind::Blob, nullptr, 6, true, false},      {TKind::Blob, nullptr, 6, false, true},
  };
  enum class TBefore { Nothing, ReadWhole, ReadThenOtherTakesIt };
  struct TOutcome {
    int32_t Result = 0;
    int32_t Next = 0;
    int32_t Last = 0;
    bool Damaged = false;
    bool Unwritten = false;
    int32_t Again = 0;
    std::string Kept;
    std::vector<uint8_t> Bytes;
  };
  const auto Make = [&](TKind Kind, const std::u16string& Name) -> std::unique_ptr<TCvxBlockedBinaryFile> {
    if (Kind == TKind::Memo) return std::make_unique<TCvxMemoFile>(Folder.MakeStorage(Name));
    auto Blob = std::make_unique<TCvxBlobFile>(Folder.MakeStorage(Name));
    Blob->SetBlockSize(256);
    return Blob;
  };
  int Failed = 0;
  int Freed = 0;
  for (const TSetting& Setting : Settings) {
    const std::u16string Name = Setting.Kind == TKind::Memo ? u"v.cvxm" : u"v.cvxb";
    const std::string Utf8Name = Setting.Kind == TKind::Memo ? "v.cvxm" : "v.cvxb";
    // Block 1 kept, a free block 2, the long value from block 3 over two
    // tiles, a short value after it.
    int32_t Long = 0;
    int32_t Short = 0;
    std::vector<uint8_t> Saved;
    {
      auto File = Make(Setting.Kind, Name);
      ASSERT_EQ(File->NewFile(), 0);
      File->SetEncryption(Setting.Cipher);
      ASSERT_EQ(File->WriteString(0, "kept"), 1);
      ASSERT_EQ(File->WriteString(File->WriteString(0, "gone"), ""), 0);
      ASSERT_EQ(File->WriteString(0, Text(2 * 252)), 2);  // blocks 2 and 3
      Long = File->WriteString(0, Text(40 * 252, 'l'));
      ASSERT_GT(Long, 0);
      Short = File->WriteString(0, Text(300, 's'));
      ASSERT_GT(Short, 0);
      ASSERT_EQ(File->WriteString(2, ""), 0);
      File->Flush();
      File->Close();
      Saved = Folder.FileBytes(Utf8Name);
    }
    if (Setting.Looped) {
      // The long chain's second block links back to its first.
      std::vector<uint8_t> Block(Saved.begin() + 256 * static_cast<size_t>(Long),
                                 Saved.begin() + 256 * static_cast<size_t>(Long + 1));
      if (Setting.Cipher) Setting.Cipher->DecryptBlock(Block.data(), 256);
      const int32_t Next = TkqMemory::ReadInt32(Block.data(), 0);
      std::vector<uint8_t> Linked(Saved.begin() + 256 * static_cast<size_t>(Next),
                                  Saved.begin() + 256 * static_cast<size_t>(Next + 1));
      if (Setting.Cipher) Setting.Cipher->DecryptBlock(Linked.data(), 256);
      TkqMemory::WriteInt32(Linked.data(), 0, Long);
      if (Setting.Cipher) Setting.Cipher->EncryptBlock(Linked.data(), 256);
      std::copy(Linked.begin(), Linked.end(), Saved.begin() + 256 * static_cast<size_t>(Next));
    }
    const auto Play = [&](bool Free, int32_t Value, TBefore Before, TFault Fault, int64_t At) {
      TOutcome Out;
      Folder.WriteFileBytes(Utf8Name, Saved);
      auto File = Make(Setting.Kind, Name);
      EXPECT_EQ(File->Open(false, false), 0);
      File->SetEncryption(Setting.Cipher);
      File->SetVersion(Setting.Level);
      if (Setting.AppendOnly) File->SetAppendOnly(true);
      if (Before != TBefore::Nothing) {
        std::string S;
        File->ReadString(Value, S);
      }
      if (Before == TBefore::ReadThenOtherTakesIt) {
        File->Flush();
        auto Other = Make(Setting.Kind, Name);
        EXPECT_EQ(Other->Open(false, false), 0);
        Other->SetEncryption(Setting.Cipher);
        Other->SetVersion(Setting.Level);
        Other->WriteString(Value, "");
        Other->WriteString(0, Text(45 * 252, 'o'));
        Other->Flush();
        Other->Close();
        File->Update();
      }
      Folder.FileSystem.ClearFaults();
      Folder.FileSystem.ResetCounts();
      if (Fault == TFault::Read) Folder.FileSystem.FailRead(At);
      if (Fault == TFault::Write) {
        Folder.PageManager.UnregisterClient(cvxfiletest::TTestFolder::ClientHdl, 16 * 1024);
        Folder.FileSystem.FailWrite(At, 112, true);
      }
      Out.Result = Free ? File->FreeValue(Value) : File->WriteString(Value, "");
      Folder.FileSystem.ClearFaults();
      Out.Next = File->NextBlock();
      Out.Last = File->LastBlock();
      Out.Damaged = File->Damaged();
      Out.Unwritten = File->HasUnwrittenChanges();
      Out.Again = File->WriteString(0, Text(3 * 252, 'a'));
      File->ReadString(1, Out.Kept);
      File->Flush();
      File->Close();
      if (Fault == TFault::Write) Folder.PageManager.RegisterClient(cvxfiletest::TTestFolder::ClientHdl, 16 * 1024);
      Out.Bytes = Folder.FileBytes(Utf8Name);
      return Out;
    };
    const auto Expect = [&](int32_t Value, TBefore Before, TFault Fault, int64_t At) {
      const TOutcome Written = Play(false, Value, Before, Fault, At);
      const TOutcome FreedNow = Play(true, Value, Before, Fault, At);
      EXPECT_EQ(FreedNow.Result, Written.Result);
      EXPECT_EQ(FreedNow.Next, Written.Next);
      EXPECT_EQ(FreedNow.Last, Written.Last);
      EXPECT_EQ(FreedNow.Damaged, Written.Damaged);
      EXPECT_EQ(FreedNow.Unwritten, Written.Unwritten);
      EXPECT_EQ(FreedNow.Again, Written.Again);
      EXPECT_EQ(FreedNow.Kept, Written.Kept);
      EXPECT_TRUE(FreedNow.Bytes == Written.Bytes);
      if (Written.Result < 0) ++Failed;
      if (Written.Result == 0 && Value > 0 && !Setting.AppendOnly) ++Freed;
    };
    for (const int32_t Value : {Long, Short, 0, Long | 0x10000000}) {
      for (const TBefore Before : {TBefore::Nothing, TBefore::ReadWhole, TBefore::ReadThenOtherTakesIt}) {
        if (Value == 0 && Before != TBefore::Nothing) continue;
        SCOPED_TRACE(testing::Message() << (Setting.Kind == TKind::Memo ? "memo" : "blob")
                                        << (Setting.Cipher ? ", enciphered" : "") << ", level " << Setting.Level
                                        << (Setting.AppendOnly ? ", append only" : "")
                                        << (Setting.Looped ? ", looped" : "") << ", value " << Value << ", before "
                                        << static_cast<int>(Before));
        Expect(Value, Before, TFault::None, 0);
        for (const TFault Fault : {TFault::Read, TFault::Write})
          for (int64_t At = 1; At <= 6; ++At) {
            SCOPED_TRACE(testing::Message() << (Fault == TFault::Read ? "read " : "write ") << At << " fails");
            Expect(Value, Before, Fault, At);
          }
      }
    }
  }
  // Some frees went through and some failed.
  EXPECT_GT(Freed, 100);
  EXPECT_GT(Failed, 10);
}

}  // namespace
