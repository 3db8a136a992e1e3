// Crafted single-file containers under a memory limit: folders that lead
// back into tiles already in use (a loop back to the root, a folder that
// holds itself, two entries of one folder, a folder inside the master file)
// are refused as damaged, files whose chains run in a circle are read with
// a bounded cache, and the container fuzz target's reproducers give errors
// only. Each case runs in a child process whose address space may grow by
// a bound (not under the address sanitizer, which reserves its own).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/foundation/kqMemory.h"
#include "engine/storage/tests/fuzz/kqCompoundFileFuzz.h"
#include "kqCompoundFile.h"
#include "platform/rtl/Unicode.h"
#include "testing/MutatedBytes.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr int64_t kBoundMb = 256;
constexpr int kRefused = 0, kNotRefused = 1, kOutOfMemory = 90, kOtherError = 91;

// Runs Body in a child whose address space may grow by kBoundMb; its exit
// code, or minus the signal that ended it.
int RunBounded(const std::function<int()>& Body) {
  const pid_t child = ::fork();
  if (child == 0) {
    long pages = 0;
    if (std::ifstream statm("/proc/self/statm"); !(statm >> pages)) _exit(92);
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (kBoundMb << 20);
    const rlimit bound{limit, limit};
    if (!kAddressSanitizer && ::setrlimit(RLIMIT_AS, &bound) != 0) _exit(93);
    int code;
    try {
      code = Body();
    } catch (const std::bad_alloc&) {
      code = kOutOfMemory;
    } catch (...) {
      code = kOtherError;
    }
    _exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A container written tile by tile: the header, the table in tile 0 (every
// entry -1 to start with) and directory entries.
class TCrafted {
 public:
  TCrafted(int32_t TileCount, int32_t StoredTiles) : FTiles(TileCount), FBytes(size_t(StoredTiles) * CF_TILE_SIZE) {
    Int(CF_HDR_MAGIC, static_cast<int32_t>(CF_MAGIC));
    Int(CF_HDR_VERSION, CF_VERSION);
    Int(CF_HDR_TILE_SIZE, CF_TILE_SIZE);
    Int(CF_HDR_TILE_COUNT, TileCount);
    Int(CF_HDR_FREE_LIST, CF_NO_TILE);
    for (int32_t t = 0; t < TileCount; ++t) Fat(t, CF_CHAIN_END);
  }
  void Int(int64_t Pos, int32_t Value) { TkqMemory::WriteInt32(FBytes.data() + Pos, 0, Value); }
  void Fat(int32_t Tile, int32_t Next) { Int(FatEntryPos(Tile), Next); }
  void RootSize(int32_t Entries) { Int(CF_HDR_ROOT_SIZE, Entries * CF_ENTRY_SIZE); }
  // Entry Index of the directory stored in Tile (entries that do not fit
  // continue in Tile + 1).
  void Entry(int32_t Tile, int32_t Index, const std::string& Name, bool Folder, int64_t Size, int32_t First) {
    TkqDirEntry e;
    e.Name = Name;
    e.Attributes = Folder ? CF_ATTR_DIRECTORY : 0;
    e.Size = Size;
    e.FirstTile = First;
    uint8_t buffer[CF_ENTRY_SIZE];
    EncodeDirEntry(buffer, e);
    const int64_t pos = int64_t{Tile} * CF_TILE_SIZE + int64_t{Index} * CF_ENTRY_SIZE;
    for (int64_t i = 0; i < CF_ENTRY_SIZE; ++i) {
      // A directory's bytes run through its chain: here tiles Tile, Tile+1 ...
      FBytes.at(static_cast<size_t>(pos + i)) = buffer[i];
    }
  }
  void Save(const fs::path& Path) const {
    WriteFileBytes(Path, FBytes);
    fs::resize_file(Path, static_cast<uintmax_t>(FTiles) * CF_TILE_SIZE);
  }

 private:
  int32_t FTiles;
  std::vector<uint8_t> FBytes;
};

// Walks every folder; kRefused when the container refused itself as
// damaged, kNotRefused when the walk ended without.
int WalkAll(const std::u16string& Name) {
  TkqCompoundFileIntf c;
  c.SetFileName(Name);
  c.Open();
  std::function<void(const std::u16string&, int)> walk = [&](const std::u16string& Dir, int Depth) {
    TkqFindFileRec rec;
    for (bool more = c.FindFirstFile(Dir + u"*", 0, rec); more && Depth < 100000; more = c.FindNextFile(rec))
      if (rec.Attr & OS_FA_DIRECTORY) walk(Dir + rec.Name + u"\\", Depth + 1);
  };
  try {
    walk(u"\\", 0);
  } catch (const EInOutError& e) {
    return Utf16ToUtf8(e.Message()).find("is not a valid kelbrow Compound file") != std::string::npos ? kRefused
                                                                                                  : kOtherError;
  }
  return kNotRefused;
}

class kqCompoundFileHostileTest : public ::testing::Test {
 protected:
  fs::path Path() const { return FTemp.Path() / "crafted.cvxd"; }
  std::u16string Name() const { return Utf8ToUtf16(Path().string()); }
  TTempFolder FTemp{"kqcfhostile"};
};

}  // namespace

TEST_F(kqCompoundFileHostileTest, FoldersThatLeadIntoTilesInUseAreRefusedWithinAMemoryBound) {
  constexpr int32_t kRootTiles = 40;  // each pass through the loop would cache them again
  constexpr int32_t kPerTile = CF_TILE_SIZE / CF_ENTRY_SIZE;
  const int32_t rootEntries = kRootTiles * kPerTile;
  struct Case {
    const char* Label;
    std::function<void(TCrafted&)> Shape;
  } cases[] = {
      {"a folder that leads back to the root",
       [&](TCrafted& c) { c.Entry(1, 0, "loop", true, int64_t{rootEntries} * CF_ENTRY_SIZE, CF_ROOT_TILE); }},
      {"a folder that holds itself",
       [&](TCrafted& c) {
         c.Entry(1, 0, "sub", true, 2 * CF_ENTRY_SIZE, kRootTiles + 1);
         c.Entry(kRootTiles + 1, 1, "self", true, 2 * CF_ENTRY_SIZE, kRootTiles + 1);
       }},
      {"two entries of one folder",
       [&](TCrafted& c) {
         c.Entry(1, 0, "x", true, CF_ENTRY_SIZE, kRootTiles + 1);
         c.Entry(1, 1, "y", true, CF_ENTRY_SIZE, kRootTiles + 1);
       }},
      {"a folder inside the master file", [&](TCrafted& c) { c.Entry(1, 0, "m", true, CF_ENTRY_SIZE, 0); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Label);
    TCrafted c(kRootTiles + 2, kRootTiles + 2);
    c.RootSize(rootEntries);
    for (int32_t t = 1; t < kRootTiles; ++t) c.Fat(t, t + 1);
    // The rest of the root: files on one shared tile, read at every level.
    for (int32_t i = 2; i < rootEntries; ++i) c.Entry(1, i, "f" + std::to_string(i), false, 100, kRootTiles + 1);
    k.Shape(c);
    c.Save(Path());
    EXPECT_EQ(RunBounded([&] { return WalkAll(Name()); }), kRefused);
  }
}

TEST_F(kqCompoundFileHostileTest, FilesWhoseChainsRunInACircleAreReadWithABoundedCache) {
  // Forty files claim almost the whole container each, on two tiles that
  // lead to each other: held open together they would cache 570 MB.
  constexpr int32_t kTiles = 1790, kFiles = 40;
  TCrafted c(kTiles, 4);
  c.RootSize(kFiles);
  c.Fat(2, 3);
  c.Fat(3, 2);
  for (int32_t i = 0; i < kFiles; ++i)
    c.Entry(1, i, "f" + std::to_string(i), false, int64_t{kTiles - 4} * CF_TILE_SIZE, 2);
  c.Save(Path());
  EXPECT_EQ(RunBounded([&] {
              TkqCompoundFileIntf container;
              container.SetFileName(Name());
              container.Open();
              std::vector<int32_t> handles;
              std::vector<uint8_t> data(1 << 16);
              for (int32_t i = 0; i < kFiles; ++i) {
                handles.push_back(container.OpenFile(u"f" + Utf8ToUtf16(std::to_string(i)), 0));
                for (int64_t pos = 0; pos < container.GetFileSize(handles.back()); pos += 1 << 16)
                  if (container.FileRead(handles.back(), pos, data.data(), 1 << 16) <= 0) return kOtherError;
              }
              for (int32_t h : handles) container.CloseFile(h);
              container.Close();
              return 0;
            }),
            0);
}

// The fuzz target's reproducers (inputs that once took unbounded memory or
// time) through the target itself, each under the memory bound.
TEST_F(kqCompoundFileHostileTest, FuzzReproducersGiveErrorsOnly) {
  const fs::path folder = fs::path(CVX_TEST_DATA) / "fuzz" / "compound";
  int inputs = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::vector<uint8_t> bytes = ReadFileBytes(entry.path());
    EXPECT_EQ(RunBounded([&] { return LLVMFuzzerTestOneInput(bytes.data(), bytes.size()); }), 0);
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}
