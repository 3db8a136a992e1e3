// The storage fuzz targets as tests: each runs over its corpus (valid files
// and the reproducers of faults it found, in tests/data/fuzz/<target>/) and
// then over a seeded pass of mutations of them. scripts/fuzz-long runs the
// same targets under libFuzzer for long passes. With CVX_FUZZ_WRITE_SEEDS
// set to a folder, the valid files are made there afresh (the corpus'
// first files).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CvxFileTestSupport.h"
#include "CvxStorageFuzzTargets.h"
#include "engine/storage/CvxBlobFile.h"
#include "engine/storage/CvxLocks.h"
#include "engine/storage/kqCrypt.h"
#include "testing/MutatedBytes.h"

namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;
using TTarget = std::function<int(const uint8_t*, size_t)>;

constexpr int kMutationRounds = 3000;

TBytes WithSelector(uint8_t Selector, const TBytes& File) {
  TBytes Input(File.size() + 1);
  Input[0] = Selector;
  std::copy(File.begin(), File.end(), Input.begin() + 1);
  return Input;
}

// Valid memo and blob files: values across block borders, line ends, a
// replaced value whose chain went to the free list.
std::vector<TBytes> BlockChainSeeds() {
  std::vector<TBytes> Seeds;
  cvxfiletest::TTestFolder Folder;
  std::string Text;
  while (Text.size() < 700) Text += "line of text\r\n";
  {
    TCvxMemoFile Memo(Folder.MakeStorage(u"m.cvxm"));
    Memo.NewFile();
    Memo.WriteString(0, "abc");
    const int32_t Replaced = Memo.WriteString(0, std::string(300, 'r'));
    Memo.WriteString(0, Text);
    Memo.WriteString(Replaced, "new");
    Memo.Flush();
    Seeds.push_back(WithSelector(6, Folder.FileBytes("m.cvxm")));
  }
  for (int32_t BlockSize : {64, 512}) {
    TCvxBlobFile Blob(Folder.MakeStorage(u"b.cvxb"));
    Blob.SetBlockSize(BlockSize);
    Blob.NewFile();
    Blob.WriteString(0, "\x01\x00" "ten bytes");
    const int32_t Replaced = Blob.WriteString(0, std::string(300, 'r'));
    Blob.WriteString(0, Text);
    Blob.WriteString(Replaced, "\x02\x00" "new");
    Blob.Flush();
    Seeds.push_back(WithSelector(BlockSize == 64 ? 1 : 9, Folder.FileBytes("b.cvxb")));
  }
  return Seeds;
}

// Armed logs of a table with 24-byte records, plain and enciphered: an
// insert, an update with an old memo value and a delete with an old blob.
std::vector<TBytes> RedoLogSeeds() {
  std::vector<TBytes> Seeds;
  cvxfiletest::TTestFolder Folder;
  TkqOSFileSystem FileSystem;
  FileSystem.SetBaseDirectory(Folder.Temp.Dir());
  TkqCryptor Cryptor;
  Cryptor.SetEncryptionMethod(emRijndael);
  Cryptor.SetKey(u"fuzz");
  const std::unique_ptr<TCvxEncryption> Encryption = Cryptor.CreateEncryption();
  for (TCvxEncryption* E : {static_cast<TCvxEncryption*>(nullptr), Encryption.get()}) {
    TCvxRedoLog Log(FileSystem, u"r", 6, false, 24, E);
    Log.NewFile();
    const std::string Record(24, 'x');
    Log.LogInsert(3);
    Log.LogUpdate(1, Record.data(), {TCvxBlobData{2, std::string(9000, 'm'), u""}});
    Log.LogDelete(2, Record.data(), {TCvxBlobData{3, "\x01\x00" "blob", u""}});
    Log.Arm();
    Log.Close();
    Seeds.push_back(WithSelector(E ? 11 : 10, ReadFileBytes(Folder.Path / "r.cvxr")));
  }
  return Seeds;
}

std::vector<TBytes> Corpus(const std::string& Name, const std::function<std::vector<TBytes>()>& MakeSeeds) {
  if (const char* Out = std::getenv("CVX_FUZZ_WRITE_SEEDS")) {
    const std::vector<TBytes> Seeds = MakeSeeds();
    fs::create_directories(fs::path(Out) / Name);
    for (size_t I = 0; I < Seeds.size(); ++I)
      WriteFileBytes(fs::path(Out) / Name / ("seed-" + std::to_string(I)), Seeds[I]);
  }
  std::vector<TBytes> Files;
  const fs::path Folder = fs::path(CVX_TEST_DATA) / "fuzz" / Name;
  for (const auto& Entry : fs::directory_iterator(Folder)) Files.push_back(ReadFileBytes(Entry.path()));
  return Files;
}

// The corpus, then mutations of it: the file bytes mostly, now and then the
// selector byte.
void RunTarget(const std::string& Name, const std::function<std::vector<TBytes>()>& MakeSeeds, const TTarget& Target) {
  const std::vector<TBytes> Files = Corpus(Name, MakeSeeds);
  ASSERT_FALSE(Files.empty());
  for (const TBytes& File : Files) Target(File.data(), File.size());
  std::mt19937 Rng(20261219);
  for (int Round = 0; Round < kMutationRounds; ++Round) {
    const TBytes& Original = Files[static_cast<size_t>(Round) % Files.size()];
    TBytes File(Original.begin() + 1, Original.end());
    const uint8_t Selector = Round % 16 == 0 ? static_cast<uint8_t>(Rng()) : Original[0];
    TBytes Input = WithSelector(Selector, MutateBytes(File, Rng, 256));
    Target(Input.data(), Input.size());
  }
}

TEST(CvxStorageFuzzTest, BlockChainsOfDamagedMemoAndBlobFilesReadOrAreRefused) {
  RunTarget("block-chains", BlockChainSeeds, cvxfuzz::FuzzBlockChains);
}

TEST(CvxStorageFuzzTest, DamagedRedoLogsReadBackOrAreRefused) {
  RunTarget("redo-log", RedoLogSeeds, cvxfuzz::FuzzRedoLog);
}

}  // namespace
