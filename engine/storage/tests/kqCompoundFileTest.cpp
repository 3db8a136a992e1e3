/*
 * Exercises TkqCompoundFileIntf on real container files in a temporary folder, checking both the
 * results its methods return and the bytes that land on disk. Most tests work through the fixture:
 * SetUp writes an empty container, Container opens one or more clients on it, and Write and Read
 * move whole files through handles. Clients opened with shared access stand for sessions of one
 * process, while unshared ones stand in for separate processes that meet through file locks and
 * the change counter on disk. One test forks real child processes instead. Several tests close the
 * container and then run PerformCheck from a fresh object, because the check refuses an open
 * container.
 */
#include "kqCompoundFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CvxFileNames.h"
#include "CvxPageMan.h"
#include "engine/foundation/kqDelCompat.h"
#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqUtils.h"
#include "platform/rtl/OsError.h"
#include "platform/os/OsFile.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

using TBytes = std::vector<uint8_t>;

// Seed makes files distinguishable, and the modulus makes misplaced data visible. 251 is prime, so
// with the seeds used here the bytes repeat after 251 positions, and data shifted by any other
// distance compares unequal. With seed 7, index 35 gives 245 and index 36 gives 252 % 251 = 1.
TBytes Pattern(size_t Size, int Seed = 7) {
  TBytes b(Size);
  for (size_t i = 0; i < Size; ++i) b[i] = static_cast<uint8_t>((i * Seed) % 251);
  return b;
}

// Reads past the container code, straight from the file system. A file that cannot be opened gives
// an empty vector, so comparing a missing export with a non-empty pattern fails instead of
// crashing.
TBytes DiskBytes(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Loads the whole file for one integer, so Pos must leave four bytes before its end; nothing here
// checks that.
int32_t DiskInt(const fs::path& Path, int64_t Pos) {
  TBytes b = DiskBytes(Path);
  return TkqMemory::ReadInt32(b.data(), static_cast<int32_t>(Pos));
}

// Opening for both input and output keeps the rest of the file, where output alone would truncate
// it. The write bypasses the container's cache, so patch while no client has the file open. The
// stream's destructor flushes the bytes on return.
void PatchDisk(const fs::path& Path, int64_t Pos, const std::string& Bytes) {
  std::fstream f(Path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(Pos);
  f.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

// Waits for a condition, at most Seconds.
template <class F>
bool WaitFor(F Condition, int Seconds = 10) {
  // The condition is tested before the deadline, so it runs at least once, even with Seconds at 0.
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Gives each test its own folder with a freshly written, empty container. An empty container has
// two tiles: tile 0 with the header and the start of the allocation table, and tile 1 with the
// root directory. That is why the first file's data starts at tile 2 in the page numbers the tests
// expect.
class kqCompoundFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = FTemp.Path();
    disk = root / "db.cvxd";
    name = Utf8ToUtf16(disk.string());
    WriteNewCompoundFile(name);
  }

  // Access modes are set before Open because SetSharedAccess throws once the container is open.
  // Shared clients of one process work on one opened file; pass false to make a client compete for
  // the lock bytes as another process would.
  std::unique_ptr<TkqCompoundFileIntf> Container(bool Shared = true, bool ReadOnly = false) {
    auto c = std::make_unique<TkqCompoundFileIntf>();
    c->SetFileName(name);
    c->SetSharedAccess(Shared);
    c->SetReadOnly(ReadOnly);
    c->Open();
    return c;
  }
  // Replaces a file of the same name and closes the handle, so later deletes, renames and Compress
  // are not refused. An ASSERT that fails here leaves just this helper; the calling test runs on.
  // Empty Data is allowed and creates a file of length 0.
  static void Write(TkqCompoundFileIntf& C, const std::u16string& File, const TBytes& Data) {
    const int32_t h = C.CreateFile(File);
    ASSERT_GE(h, TkqCompoundFileIntf::kFirstHandle);
    ASSERT_EQ(C.FileWrite(h, 0, Data.data(), static_cast<int32_t>(Data.size())), static_cast<int32_t>(Data.size()));
    C.CloseFile(h);
  }
  // A failed open returns an empty vector, the same as an empty file would, so compare the result
  // with non-empty data. The failure code stays in GetLastError for the caller.
  static TBytes Read(TkqCompoundFileIntf& C, const std::u16string& File) {
    const int32_t h = C.OpenFile(File, 0);
    if (h < 0) return {};
    TBytes data(static_cast<size_t>(C.GetFileSize(h)));
    EXPECT_EQ(C.FileRead(h, 0, data.data(), static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
    C.CloseFile(h);
    return data;
  }
  // Taken from the file and not from a client, so it shows what another process would see, which
  // can lag behind a client's cached tiles.
  int32_t DiskChangeCounter() const { return DiskInt(disk, CF_HDR_CHANGE_COUNTER); }

  TTempFolder FTemp{"kqcfile"};
  fs::path root, disk;
  std::u16string name;
};

}  // namespace

// Pins the on-disk format byte by byte: any change in layout, tile order or header fields makes
// the image differ from the stored reference. 8193 bytes need two tiles, so the image also
// contains a chain, 2 to 3 to the end mark.
TEST_F(kqCompoundFileTest, OneWritePeriodGivesTheGoldenImage) {
  {
    auto c = Container();
    ASSERT_EQ(c->BeginWrite(), 0);
    const int32_t h = c->CreateFile(u"Data");
    const TBytes data = Pattern(8193);
    ASSERT_EQ(c->FileWrite(h, 0, data.data(), 8193), 8193);
    EXPECT_EQ(c->PageCount(), 3);  // the second tile waits in its slot
    c->CloseFile(h);
    EXPECT_EQ(c->GetFirstPageNo(u"\\Data"), 2);
    EXPECT_EQ(c->GetSuccessorPage(2), 3);
    EXPECT_EQ(c->GetSuccessorPage(3), CF_CHAIN_END);
    // Closing the handle wrote the waiting tile out: header, root and two data tiles make four,
    // against three before the close.
    EXPECT_EQ(c->PageCount(), 4);
    c->EndWrite();
    c->Close();
  }
  TBytes written = DiskBytes(disk);
  ASSERT_EQ(written.size(), 4u * CF_TILE_SIZE);
  // The times of the entry are the moment of writing.
  const TDateTime created = TkqMemory::ReadDouble(written.data(), CF_TILE_SIZE + CF_ENTRY_CREATED);
  // Proves that a real time was stored before the next step wipes it. Without this check an entry
  // with empty times would pass too.
  EXPECT_GT(created, 45000);
  // Zeroes the span from the creation time up to the first-tile field, because the reference image
  // holds zeros there. Without it the comparison would fail on every run.
  std::fill(written.begin() + CF_TILE_SIZE + CF_ENTRY_CREATED, written.begin() + CF_TILE_SIZE + CF_ENTRY_FIRST_TILE, 0);
  EXPECT_EQ(written, DiskBytes(fs::path(CVX_TEST_DATA) / "data8193.cvxd"));
}

// Follows freed tiles along both possible ways: cut off the end of the file when nothing lies
// behind them, or kept on the free list when something does. The expected page numbers depend on
// the exact order of these writes.
TEST_F(kqCompoundFileTest, TruncationFreesTilesAndGrowthReusesThem) {
  auto c = Container();
  Write(*c, u"Data", Pattern(8193));
  EXPECT_EQ(c->PageCount(), 4);
  int32_t h = c->OpenFile(u"Data", 0);
  c->SetFileSize(h, 0);
  c->CloseFile(h);
  // Tiles 2 and 3 went to the free list and off the end of the file again.
  EXPECT_EQ(c->PageCount(), 2);
  EXPECT_EQ(c->GetFreeListPage(), CF_NO_TILE);
  EXPECT_EQ(c->FreePagesCount(), 0);
  // An emptied file has no chain at all, so its first page is reported as -1 and not as a tile
  // that is already free.
  EXPECT_EQ(c->GetFirstPageNo(u"Data"), -1);
  EXPECT_EQ(fs::file_size(disk), 2u * CF_TILE_SIZE);

  // With a file behind them, freed tiles stay on the list and are reused.
  Write(*c, u"A", Pattern(2 * CF_TILE_SIZE, 3));
  // B occupies tile 4, behind A's tiles 2 and 3, and so keeps the file from shrinking when A is
  // emptied.
  Write(*c, u"B", Pattern(100, 5));
  EXPECT_EQ(c->GetFirstPageNo(u"B"), 4);
  h = c->OpenFile(u"A", 0);
  c->SetFileSize(h, 0);
  c->CloseFile(h);
  EXPECT_EQ(c->GetFreeListPage(), 2);
  EXPECT_EQ(c->GetSuccessorPage(2), 3);
  EXPECT_EQ(c->GetSuccessorPage(3), CF_NO_TILE);
  EXPECT_EQ(c->FreePagesCount(), 2);
  h = c->OpenFile(u"B", 0);
  const TBytes more = Pattern(CF_TILE_SIZE, 11);
  // B held 100 bytes in one tile. Adding CF_TILE_SIZE bytes at offset 100 overflows into a second
  // one, and the head of the free list, tile 2, is taken for it. The list then starts at 3.
  EXPECT_EQ(c->FileWrite(h, 100, more.data(), CF_TILE_SIZE), CF_TILE_SIZE);
  c->CloseFile(h);
  EXPECT_EQ(c->GetSuccessorPage(4), 2);
  EXPECT_EQ(c->GetFreeListPage(), 3);
  TBytes b = Pattern(100, 5);
  b.insert(b.end(), more.begin(), more.end());
  EXPECT_EQ(Read(*c, u"B"), b);
  EXPECT_THROW(c->PerformCheck(nullptr), EkqCompoundFileError) << "not while open";
}

// Sets out the edges of the valid range: a read at the end gives 0 bytes, one that crosses it
// gives what is left, and a write may start at the end but not beyond it.
TEST_F(kqCompoundFileTest, ExtensionBySizeAndReadsAtTheEnd) {
  auto c = Container();
  const int32_t h = c->CreateFile(u"x");
  c->SetFileSize(h, 3 * CF_TILE_SIZE + 1);
  EXPECT_EQ(c->GetFileSize(h), 3 * CF_TILE_SIZE + 1);
  // Three tiles plus one byte take four data tiles, and the header and root tiles bring the count
  // to 6.
  EXPECT_EQ(c->PageCount(), 6);
  char buf[4] = {};
  EXPECT_EQ(c->FileRead(h, 3 * CF_TILE_SIZE + 1, buf, 4), 0);
  EXPECT_EQ(c->FileRead(h, 3 * CF_TILE_SIZE, buf, 4), 1);
  // The size is 3 * CF_TILE_SIZE + 1, so this offset lies one byte past the end. The write is
  // refused with 0 bytes instead of filling the hole.
  EXPECT_EQ(c->FileWrite(h, 3 * CF_TILE_SIZE + 2, "ab", 2), 0) << "no gaps";
  EXPECT_EQ(c->FileWrite(h, -1, "ab", 2), 0);
  EXPECT_TRUE(c->EndOfFile(h, 3 * CF_TILE_SIZE + 1));
  EXPECT_FALSE(c->EndOfFile(h, 0));
  c->CloseFile(h);
}

// Covers the moment when the allocation table itself needs another tile. The table's own chain
// starts at tile 0, so its new tile has to be linked there before entries in it can be used.
TEST_F(kqCompoundFileTest, GrowthPastTheFirstAllocationTable) {
  constexpr int32_t kTiles = 1800;
  const TBytes tail = Pattern(2 * CF_TILE_SIZE, 13);
  {
    auto c = Container();
    const int32_t h = c->CreateFile(u"Big");
    c->SetFileSize(h, int64_t{kTiles} * CF_TILE_SIZE);
    // The table outgrew tile 0: its second tile came first, the data after.
    EXPECT_EQ(c->GetSuccessorPage(0), 2);
    EXPECT_EQ(c->GetSuccessorPage(2), CF_CHAIN_END);
    EXPECT_EQ(c->GetFirstPageNo(u"Big"), 3);
    // Counts header, root, the table's second tile and 1800 data tiles: 1803. The data therefore
    // occupies tiles 3 to 1802, and the two tiles of the tail below become 1803 and 1804.
    EXPECT_EQ(c->PageCount(), kTiles + 3);
    EXPECT_EQ(c->FileWrite(h, int64_t{kTiles} * CF_TILE_SIZE, tail.data(), static_cast<int32_t>(tail.size())),
              static_cast<int32_t>(tail.size()));
    c->CloseFile(h);
    EXPECT_EQ(c->PageCount(), kTiles + 5);
    std::vector<uint8_t> tile;
    ASSERT_TRUE(c->GetPageData(2, tile));
    // The entry of tile 1800 lies in the table's second tile.
    EXPECT_EQ(TkqMemory::ReadInt32(tile.data(), CF_FAT_OFFSET + 4 * 1800 - CF_TILE_SIZE), 1801);
    c->Close();
  }
  auto c = Container();
  const int32_t h = c->OpenFile(u"Big", 0);
  EXPECT_EQ(c->GetFileSize(h), int64_t{kTiles + 2} * CF_TILE_SIZE);
  TBytes back(tail.size());
  EXPECT_EQ(c->FileRead(h, int64_t{kTiles} * CF_TILE_SIZE, back.data(), static_cast<int32_t>(back.size())),
            static_cast<int32_t>(back.size()));
  EXPECT_EQ(back, tail);
  c->CloseFile(h);
  EXPECT_EQ(c->GetSuccessorPage(kTiles + 4), CF_CHAIN_END);
  c->Close();
  // PerformCheck throws on an open container, so the client is closed first and a new object that
  // knows just the file name runs the check. A result of 0 means nothing was found.
  TkqCompoundFileIntf check;
  check.SetFileName(name);
  EXPECT_EQ(check.PerformCheck(nullptr), 0);
}

// Names are cut to 79 characters when stored, and a search with the full 100 characters still
// finds the entry. Upper and lower case count as the same name, so writing DATA replaces Data and
// leaves two entries, not three.
TEST_F(kqCompoundFileTest, NamesAndEntries) {
  auto c = Container();
  Write(*c, std::u16string(100, u'n'), Pattern(3));
  TkqFindFileRec rec;
  ASSERT_TRUE(c->FindFirstFile(u"\\" + std::u16string(100, u'n'), 0, rec));
  EXPECT_EQ(rec.Name, std::u16string(79, u'n'));
  EXPECT_EQ(rec.Size, 3);
  Write(*c, u"Data", Pattern(5));
  Write(*c, u"DATA", Pattern(9));
  EXPECT_EQ(Read(*c, u"data").size(), 9u);
  ASSERT_TRUE(c->FindFirstFile(u"*", 0, rec));
  int entries = 1;
  while (c->FindNextFile(rec)) ++entries;
  EXPECT_EQ(entries, 2);
  // The failed FindNextFile that ended the loop set this code; it tells a finished search from one
  // that went wrong.
  EXPECT_EQ(c->GetLastError(), static_cast<int32_t>(OS_ERROR_NO_MORE_FILES));
  EXPECT_EQ(c->ExpandFileName(u"x"), u"\\x");
  EXPECT_EQ(c->ExpandFileName(u"d/x"), u"d/x");
}

// Callers branch on these codes, so they are part of the interface. The signs differ: RenameFile
// leaves negative codes, while the other operations listed leave positive ones.
TEST_F(kqCompoundFileTest, ResultCodes) {
  auto c = Container();
  Write(*c, u"f", Pattern(10));
  ASSERT_TRUE(c->CreateDir(u"\\d"));
  Write(*c, u"d\\inner", Pattern(1));
  Write(*c, u"d\\other", Pattern(1));
  // Held open through the whole table, since the cases for creating over, deleting and renaming an
  // open file rest on it.
  const int32_t open = c->OpenFile(u"f", 0);
  auto handle = [](int32_t Handle) { return Handle >= TkqCompoundFileIntf::kFirstHandle; };
  struct Case {
    const char* What;
    std::function<bool()> Operation;
    int32_t LastError;
  } cases[] = {
      {"create in a missing folder", [&] { return handle(c->CreateFile(u"none\\x")); }, 3},
      {"create over an open file", [&] { return handle(c->CreateFile(u"F")); }, 32},
      {"create over a folder", [&] { return handle(c->CreateFile(u"d")); }, 5},
      {"create a pattern", [&] { return handle(c->CreateFile(u"*")); }, 123},
      {"open a folder", [&] { return handle(c->OpenFile(u"d", 0)); }, 2},
      {"open a missing file", [&] { return handle(c->OpenFile(u"nope", 0)); }, 2},
      {"folder again", [&] { return c->CreateDir(u"D"); }, 183},
      {"folder in a missing parent", [&] { return c->CreateDir(u"x\\y"); }, 3},
      {"remove a full folder", [&] { return c->RemoveDir(u"d"); }, 2},
      {"remove the root", [&] { return c->RemoveDir(u"\\"); }, 2},
      {"delete an open file", [&] { return c->DeleteFile(u"f"); }, 32},
      {"delete a missing file", [&] { return c->DeleteFile(u"g"); }, 2},
      {"delete a folder", [&] { return c->DeleteFile(u"d"); }, 5},
      {"rename across folders", [&] { return c->RenameFile(u"d\\inner", u"inner"); }, -1},
      {"rename an open file", [&] { return c->RenameFile(u"f", u"g"); }, -32},
      {"rename onto another file", [&] { return c->RenameFile(u"d\\other", u"d\\INNER"); }, -183},
      {"rename a missing file", [&] { return c->RenameFile(u"g", u"h"); }, -2},
  };
  // The cases run in order on one container and count on refused calls changing nothing. Had the
  // rename of f to g gone through, for instance, the later rename of the missing g would find a
  // file.
  for (const Case& k : cases) {
    EXPECT_FALSE(k.Operation()) << k.What;
    EXPECT_EQ(c->GetLastError(), k.LastError) << k.What;
  }
  EXPECT_TRUE(c->RenameFile(u"d\\inner", u"d\\INNER")) << "a new spelling of the same name";
  c->CloseFile(open);
  EXPECT_TRUE(c->RenameFile(u"f", u"g"));
  EXPECT_TRUE(c->DeleteFile(u"d\\inner"));
  EXPECT_TRUE(c->DeleteFile(u"d\\other"));
  EXPECT_TRUE(c->RemoveDir(u"d\\"));
  EXPECT_FALSE(c->DirectoryExists(u"d"));
  EXPECT_TRUE(c->FileExists(u"\\g"));
}

// Uses handles and brackets in the wrong order and expects a return code for a bad handle but an
// exception for misuse of the object.
TEST_F(kqCompoundFileTest, HandlesStateAndBrackets) {
  auto c = Container();
  char buf[2];
  EXPECT_EQ(c->FileRead(31, 0, buf, 1), -1);
  EXPECT_EQ(c->GetLastError(), static_cast<int32_t>(OS_ERROR_INVALID_HANDLE));
  const int32_t h = c->CreateFile(u"x");
  c->CloseFile(h);
  EXPECT_EQ(c->FileRead(h, 0, buf, 1), -1);
  EXPECT_EQ(c->GetLastError(), static_cast<int32_t>(OS_ERROR_INVALID_HANDLE));
  EXPECT_EQ(c->GetLastError(), 0) << "reading clears it";
  EXPECT_TRUE(c->EndOfFile(h, 0));
  try {
    c->EndRead();
    FAIL();
  } catch (const EkqCompoundFileError& e) {
    EXPECT_EQ(e.Message(), u"EndRead without BeginRead called.");
  }
  EXPECT_THROW(c->EndWrite(), EkqCompoundFileError);
  EXPECT_THROW(c->SetSharedAccess(false), EkqCompoundFileError);
  ASSERT_EQ(c->BeginRead(), 0);
  // Close must fail without closing anything, because the EndRead that follows still needs an open
  // container.
  EXPECT_THROW(c->Close(), EkqCompoundFileError) << "a bracket is still held";
  EXPECT_TRUE(c->IsOpen());
  c->EndRead();
  EXPECT_EQ(c->FileMode(), 0x42);
  c->Close();
  try {
    c->OpenFile(u"x", 0);
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), u"Compound file \"" + name + u"\" not open.");
  }
  // Writing through a read-only client throws, unlike the refusals that return -1, and the mode
  // drops from 0x42 to 0x40.
  auto r = Container(true, true);
  try {
    r->CreateFile(u"y");
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), u"Compound file \"" + name + u"\" not open for writing.");
  }
  EXPECT_EQ(r->FileMode(), 0x40);
}

// A search for the root itself gives a folder record whose size counts its entries, two here. The
// pattern *.* also matches names without a dot, as Sub and b show, and entries come in stored
// order.
TEST_F(kqCompoundFileTest, SearchesAndTheRoot) {
  auto c = Container();
  ASSERT_TRUE(c->CreateDir(u"Sub"));
  Write(*c, u"Sub\\a", Pattern(20));
  Write(*c, u"b", Pattern(30));
  TkqFindFileRec rec;
  ASSERT_TRUE(c->FindFirstFile(u"\\", OS_FA_DIRECTORY, rec));
  EXPECT_EQ(rec.Attr, OS_FA_DIRECTORY);
  EXPECT_EQ(rec.Size, CF_ENTRY_SIZE * 2);
  EXPECT_FALSE(c->FindFirstFile(u"", 0, rec));
  ASSERT_TRUE(c->FindFirstFile(u"\\*.*", 0, rec));
  EXPECT_EQ(rec.Name, u"Sub");
  EXPECT_EQ(rec.Attr, OS_FA_DIRECTORY);
  EXPECT_EQ(rec.DirIndex, 0);
  ASSERT_TRUE(c->FindNextFile(rec));
  EXPECT_EQ(rec.Name, u"b");
  EXPECT_EQ(rec.Size, 30);
  EXPECT_NE(rec.Time, 0);
  EXPECT_FALSE(c->FindNextFile(rec));
  EXPECT_FALSE(c->FindFirstFile(u"none\\*", 0, rec));
  EXPECT_EQ(c->GetLastError(), 3);
  EXPECT_TRUE(c->DirectoryExists(u"sub\\"));
  EXPECT_FALSE(c->FileExists(u"sub"));
  EXPECT_THROW(c->FindFirstFile(u"C:\\x\\y", 0, rec), EInOutError);
}

// Clients of one process see each other's changes directly, but brackets still exclude: many may
// read, and a writer must be alone apart from its own read bracket. Refusals come back at once as
// -32, with 32 in GetLastError.
TEST_F(kqCompoundFileTest, ClientsShareOneContainer) {
  auto a = Container();
  auto b = Container();
  Write(*a, u"shared", Pattern(100));
  EXPECT_EQ(Read(*b, u"shared"), Pattern(100));
  // A reader excludes the other client's writer; a writer its reader.
  ASSERT_EQ(a->BeginRead(), 0);
  EXPECT_EQ(b->BeginWrite(), -32);
  EXPECT_EQ(b->GetLastError(), 32);
  EXPECT_EQ(b->BeginRead(), 0);
  b->EndRead();
  EXPECT_EQ(a->BeginWrite(), 0) << "the only client in a bracket may write";
  EXPECT_EQ(b->BeginRead(), -32);
  const int32_t h = b->OpenFile(u"shared", 0);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(b->GetLastError(), 32);
  // The write bracket was taken inside the read bracket, so they are given back in reverse order.
  // Close would throw while either was held.
  a->EndWrite();
  a->EndRead();
  a->Close();
  EXPECT_EQ(Read(*b, u"shared"), Pattern(100));
  b->Close();
  // The file is closed with the last client: it opens without sharing.
  const int32_t fd = OsFileOpen(disk.string(), OS_OPEN_READ_WRITE | OS_SHARE_EXCLUSIVE);
  EXPECT_GE(fd, 0);
  OsFileClose(fd);
}

// The byte ranges do not matter: the second client asks for 10 to 14 while the first holds 0 to 4
// and is still refused. The results are 1 for granted, 0 for refused and -1 for an unknown handle.
TEST_F(kqCompoundFileTest, LockFileTakesABracket) {
  auto a = Container();
  auto b = Container();
  Write(*a, u"l", Pattern(1));
  const int32_t ha = a->OpenFile(u"l", 0), hb = b->OpenFile(u"l", 0);
  EXPECT_EQ(a->LockFile(ha, 0, 4, true), 1);
  EXPECT_EQ(b->LockFile(hb, 10, 14, false), 0);
  EXPECT_EQ(a->LockFile(ha + 100, 0, 4, true), -1);
  a->UnlockFile(ha, 0, 4, true);
  EXPECT_EQ(b->LockFile(hb, 10, 14, true), 1);
  b->UnlockFile(hb, 10, 14, true);
  a->CloseFile(ha);
  b->CloseFile(hb);
}

TEST_F(kqCompoundFileTest, FileOperationsNeverWaitForAnotherThreadsBracket) {
  // The page cache calls file operations under its own lock, so they must
  // not wait for a bracket that another thread holds across its page reads.
  auto a = Container();
  auto b = Container();
  Write(*a, u"p", Pattern(100));
  ASSERT_EQ(a->BeginWrite(), 0);
  auto other = std::async(std::launch::async, [&] {
    const TBytes same = Read(*a, u"p");
    const int32_t busy = b->OpenFile(u"p", 0);
    return std::make_pair(same, std::make_pair(busy, b->GetLastError()));
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [same, busy] = other.get();
  EXPECT_EQ(same, Pattern(100)) << "the bracket's own client goes on";
  EXPECT_EQ(busy, std::make_pair(-1, 32)) << "another client is refused at once";
  a->EndWrite();
}

TEST_F(kqCompoundFileTest, PageCacheAndContainerLocksCannotDeadlock) {
  auto c = Container();
  const TBytes data = Pattern(2 * CF_TILE_SIZE);
  Write(*c, u"t", data);
  TCvxPageManager pm;
  pm.RegisterClient(1, 1024);
  pm.RegisterClient(2, 1024);
  // A session's bracket, held while it reads pages through the cache.
  ASSERT_EQ(c->BeginWrite(), 0);
  // Meanwhile another session opens and reads a storage: the cache calls the
  // container under its own lock, and the container must not wait there.
  auto other = std::async(std::launch::async, [&] {
    TCvxClientStorage s(pm, *c, 2, nullptr);
    s.SetName(u"t");
    s.Open(false, false);
    const int32_t value = s.ReadPage(1)->ReadInt32(0);
    s.Close();
    return value;
  });
  const bool finished = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The destructor of a future from std::async waits for its thread. Giving up the bracket first
  // lets a blocked thread finish, so the failed ASSERT below can leave the test instead of hanging
  // in it.
  if (!finished) c->EndWrite();
  ASSERT_TRUE(finished);
  TCvxClientStorage mine(pm, *c, 1, nullptr);
  mine.SetName(u"t");
  mine.Open(false, false);
  EXPECT_EQ(mine.ReadPage(0)->ReadInt32(0), TkqMemory::ReadInt32(data.data(), 0));
  mine.Close();
  c->EndWrite();
  // The other session read page 1 and this one page 0, so the expected value lies one tile into
  // the data.
  EXPECT_EQ(other.get(), TkqMemory::ReadInt32(data.data(), CF_TILE_SIZE));
}

// Read once inside the bracket and once through a new client, so the data must survive both the
// closing of the handle and the trip to disk.
TEST_F(kqCompoundFileTest, ClosingAFileInsideAWriteBracketKeepsItsTiles) {
  const TBytes data = Pattern(3 * CF_TILE_SIZE + 100);
  {
    auto c = Container();
    ASSERT_EQ(c->BeginWrite(), 0);
    Write(*c, u"kept", data);
    EXPECT_EQ(Read(*c, u"kept"), data);
    c->EndWrite();
    c->Close();
  }
  auto c = Container();
  EXPECT_EQ(Read(*c, u"kept"), data);
}

TEST_F(kqCompoundFileTest, ChangesReachTheFileAndOtherProcessesCaches) {
  auto a = Container(false);
  auto b = Container(false);
  Write(*a, u"v", Pattern(10, 1));
  EXPECT_EQ(Read(*b, u"v"), Pattern(10, 1));
  // Read after b has seen the first write, so the difference measured later belongs to the second
  // write bracket.
  const int32_t counter = DiskChangeCounter();
  ASSERT_EQ(a->BeginWrite(), 0);
  const int32_t h = a->OpenFile(u"v", 0);
  // Same length as before, so b can tell the versions apart by content alone; a stale cached tile
  // would return the old bytes with a size that looks right.
  const TBytes v2 = Pattern(10, 3);
  a->FileWrite(h, 0, v2.data(), 10);
  a->CloseFile(h);
  a->EndWrite();
  // The idle step writes the tiles back and gives the lock up.
  EXPECT_TRUE(WaitFor([&] { return DiskChangeCounter() == counter + 1; }));
  // The other process's next bracket drops its cache.
  ASSERT_EQ(b->BeginRead(), 0);
  EXPECT_EQ(Read(*b, u"v"), v2);
  b->EndRead();
}

// Moving from reading to writing needs the other readers gone. When that fails, the client must
// fall back to the read lock it had, or another process could write while it still reads.
TEST_F(kqCompoundFileTest, AReaderKeepsItsLockWhenTheWriteLockIsRefused) {
  auto a = Container(false);
  auto other = Container(false);
  Write(*a, u"r", Pattern(10));
  ASSERT_EQ(a->BeginRead(), 0);
  ASSERT_EQ(other->BeginRead(), 0);
  EXPECT_EQ(a->BeginWrite(), -32) << "the other process reads";
  other->EndRead();
  other->Close();
  // Nobody but the reader a holds a lock byte now: all ten stay refused.
  const int32_t probe = OsFileOpen(disk.string(), OS_OPEN_READ_WRITE | OS_SHARE_DENY_NONE);
  ASSERT_GE(probe, 0);
  EXPECT_FALSE(LockFileRange(probe, CF_LOCK_FIRST, CF_LOCK_FIRST + CF_LOCK_COUNT));
  OsFileClose(probe);
  EXPECT_EQ(Read(*a, u"r"), Pattern(10));
  a->EndRead();
}

TEST_F(kqCompoundFileTest, TenProcessesReadAtOnceTheEleventhIsBusy) {
  // Opening takes a lock byte for a moment: all open before anyone reads.
  auto eleventh = Container(false);
  std::vector<std::unique_ptr<TkqCompoundFileIntf>> readers;
  for (int i = 0; i < CF_LOCK_COUNT; ++i) readers.push_back(Container(false));
  for (int i = 0; i < CF_LOCK_COUNT; ++i) ASSERT_EQ(readers[i]->BeginRead(), 0) << i;
  // Each reader takes one of CF_LOCK_COUNT lock bytes, so with all of them taken the next reader
  // is refused like any other conflict. One EndRead frees a byte and the same call succeeds.
  EXPECT_EQ(eleventh->BeginRead(), -32);
  EXPECT_EQ(eleventh->GetLastError(), 32);
  readers.back()->EndRead();
  EXPECT_EQ(eleventh->BeginRead(), 0);
  eleventh->EndRead();
  // Stops one short because the last reader has already ended its bracket, and EndRead without a
  // BeginRead throws.
  for (size_t i = 0; i + 1 < readers.size(); ++i) readers[i]->EndRead();
}

namespace {

constexpr int kRecords = 12;
constexpr int kRecordSize = 1500;

// One process's appends to the shared log, each in a write bracket.
int AppendRecords(const std::u16string& Name, uint8_t Writer) {
  TkqCompoundFileIntf c;
  c.SetFileName(Name);
  c.Open();
  for (int i = 0; i < kRecords; ++i) {
    int attempts = 0;
    while (c.BeginWrite() != 0)
      if (++attempts > 20) return 2;
    const int32_t h = c.OpenFile(u"log", 0);
    // The size must be read inside the bracket. Taken earlier, both processes could see the same
    // end and one record would overwrite the other.
    const int64_t size = c.GetFileSize(h);
    TBytes record(kRecordSize, Writer);
    // Byte 0 keeps the writer's number and byte 1 gets the record's index; the parent uses these
    // two to check origin and order.
    record[1] = static_cast<uint8_t>(i);
    if (c.FileWrite(h, size, record.data(), kRecordSize) != kRecordSize) return 3;
    c.CloseFile(h);
    c.EndWrite();
    SleepMs(5);  // gives the other process a chance at the lock
  }
  c.Close();
  return 0;
}

// The child's exit code, or -1 when it did not end in time.
int WaitChild(pid_t Child) {
  int status = 0;
  if (!WaitFor([&] { return ::waitpid(Child, &status, WNOHANG) == Child; }, 120)) {
    ::kill(Child, SIGKILL);
    ::waitpid(Child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(kqCompoundFileTest, TwoProcessesWriteOneContainer) {
  {
    // The log is created and the container closed before the fork, so the children inherit no open
    // container and each opens its own.
    auto c = Container();
    Write(*c, u"log", {});
    c->Close();
  }
  pid_t children[2];
  for (uint8_t k = 0; k < 2; ++k) {
    children[k] = ::fork();
    ASSERT_GE(children[k], 0);
    // _exit skips destructors and exit handlers. Otherwise the child could run on into the test's
    // clean-up and remove the folder that its parent and sibling still use.
    if (children[k] == 0) ::_exit(AppendRecords(name, static_cast<uint8_t>(k + 1)));
  }
  for (pid_t child : children) EXPECT_EQ(WaitChild(child), 0);
  auto c = Container();
  const TBytes log = Read(*c, u"log");
  ASSERT_EQ(log.size(), 2u * kRecords * kRecordSize);
  int next[3] = {0, 0, 0};
  for (size_t r = 0; r < log.size() / kRecordSize; ++r) {
    const uint8_t* record = log.data() + r * kRecordSize;
    const uint8_t writer = record[0];
    ASSERT_TRUE(writer == 1 || writer == 2) << r;
    // The two writers may interleave in any way, but each one's records must appear in its own
    // order, 0 to 11. A lost or doubled append breaks the count.
    EXPECT_EQ(record[1], next[writer]++) << r;
    EXPECT_TRUE(std::all_of(record + 2, record + kRecordSize, [&](uint8_t b) { return b == writer; })) << r;
  }
  c->Close();
  TkqCompoundFileIntf check;
  check.SetFileName(name);
  EXPECT_EQ(check.PerformCheck(nullptr), 0);
}

TEST_F(kqCompoundFileTest, CompressKeepsTheDataInFewerTiles) {
  std::unique_ptr<TkqCompoundFileIntf> c = Container();
  ASSERT_TRUE(c->CreateDir(u"Sub"));
  for (int i = 0; i < 6; ++i) Write(*c, u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i)), Pattern(20000, i + 2));
  Write(*c, u"Sub\\inner", Pattern(9000, 17));
  // Removes f0, f2 and f4, which all have files stored behind them. Their tiles thus stay on the
  // free list instead of leaving the end of the file, and Compress has something to gain.
  for (int i = 0; i < 6; i += 2) ASSERT_TRUE(c->DeleteFile(u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i))));
  const int32_t before = c->PageCount();
  EXPECT_GT(c->FreePagesCount(), 0);
  const int32_t h = c->OpenFile(u"f1", 0);
  try {
    c->Compress();
    FAIL();
  } catch (const EkqCompoundFileError& e) {
    EXPECT_EQ(e.Message(), u"Cannot compress with open files.");
  }
  c->CloseFile(h);
  // Swaps the file under the same object: the client is open again afterwards, the old container
  // remains as db.bak.cvxd, and the temporary copy is gone.
  c->Compress();
  ASSERT_TRUE(c->IsOpen());
  EXPECT_LT(c->PageCount(), before);
  EXPECT_EQ(c->FreePagesCount(), 0);
  for (int i = 1; i < 6; i += 2)
    EXPECT_EQ(Read(*c, u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i))), Pattern(20000, i + 2));
  EXPECT_EQ(Read(*c, u"sub\\INNER"), Pattern(9000, 17));
  EXPECT_FALSE(c->FileExists(u"f0"));
  c->Close();
  EXPECT_TRUE(fs::exists(root / "db.bak.cvxd"));
  EXPECT_FALSE(fs::exists(root / "db.tmp.cvxd"));
  TkqCompoundFileIntf check;
  check.SetFileName(name);
  EXPECT_EQ(check.PerformCheck(nullptr), 0);
}

// The failure comes while the original is being renamed to the backup name. The client must come
// back open on the unchanged original, with the temporary copy removed.
TEST_F(kqCompoundFileTest, CompressThatCannotRenameLeavesTheContainerOpen) {
  auto a = Container();
  auto b = Container();  // keeps the file open: it cannot be renamed
  Write(*a, u"x", Pattern(10));
  try {
    a->Compress();
    FAIL();
  } catch (const EkqCompoundFileError& e) {
    EXPECT_EQ(e.Message(), u"Cannot rename compound file \"" + Utf8ToUtf16((root / "db.bak.cvxd").string()) + u"\".");
  }
  EXPECT_TRUE(a->IsOpen());
  EXPECT_FALSE(fs::exists(root / "db.tmp.cvxd"));
  EXPECT_EQ(Read(*a, u"x"), Pattern(10));
}

TEST_F(kqCompoundFileTest, ExportsStayInsideTheTargetFolder) {
  fs::create_directories(root / "out");
  const std::u16string out = Utf8ToUtf16((root / "out").string());
  {
    auto c = Container();
    Write(*c, u"one", Pattern(10000, 3));
    Write(*c, u"two", Pattern(5, 5));
    ASSERT_TRUE(c->CreateDir(u"dir"));
    c->ExportFile(u"one", out + u"/single");
    EXPECT_EQ(DiskBytes(root / "out" / "single"), Pattern(10000, 3));
    c->ExportFiles(u"\\*", out, false);
    EXPECT_EQ(DiskBytes(root / "out" / "one"), Pattern(10000, 3));
    EXPECT_EQ(DiskBytes(root / "out" / "two"), Pattern(5, 5));
    EXPECT_FALSE(fs::exists(root / "out" / "dir"));
    // This is where the file would land if the folder and the name were joined without a
    // separator.
    EXPECT_FALSE(fs::exists(root / "outone"));
    struct Case {
      const char16_t* Path;
      const char16_t* Message;
    } cases[] = {{u"none", u"File none not found."}, {u"dir", u"File dir not found."}};
    // A folder is reported just like a missing name, since ExportFile handles files alone.
    for (const Case& k : cases) {
      try {
        c->ExportFile(k.Path, out + u"/x");
        ADD_FAILURE() << Utf16ToUtf8(k.Path);
      } catch (const EInOutError& e) {
        EXPECT_EQ(e.Message(), k.Message);
      }
    }
    try {
      c->ExportFiles(u"\\nodir\\*", out, false);
      FAIL();
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.Message(), u"Directory \"\\nodir\" not found.");
    }
    c->Close();
  }
  // A name that another program stored with a separator in it. A close
  // may leave this container's last journal record unspent (the idle step's
  // timing decides), and its replay at the next opening would write the
  // directory tile back over the patch: the other program's file comes
  // without a journal.
  fs::remove(Utf16ToUtf8(CvxContainerJournalName(name)));
  // Overwrites the first eight bytes of the root's first entry, where the name one was stored,
  // with seven characters and a closing zero. Joined to the target folder the name would lead to
  // root / "evil", so the export has to throw before it creates anything.
  PatchDisk(disk, CF_TILE_SIZE, std::string("../evil\0", 8));
  auto c = Container();
  EXPECT_THROW(c->ExportFiles(u"*", out, false), EInOutError);
  EXPECT_FALSE(fs::exists(root / "evil"));
}

TEST_F(kqCompoundFileTest, OpeningChecksTheFile) {
  PatchDisk(disk, CF_HDR_VERSION, std::string("\2", 1));
  TkqCompoundFileIntf c;
  c.SetFileName(name);
  try {
    c.Open();
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), u"Do not support kelbrow Compound file version 2 (" + name + u").");
  }
  // A failed Open leaves the object closed and usable: the next lines give it another name and try
  // again.
  EXPECT_FALSE(c.IsOpen());
  c.SetFileName(name + u"x");
  try {
    c.Open();
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), u"Cannot open file " + name + u"x.");
  }
  // The file still carries the unsupported version here, so IsCompoundFile recognises a container
  // without judging whether Open would accept it.
  EXPECT_TRUE(TkqCompoundFileIntf::IsCompoundFile(name));
}
