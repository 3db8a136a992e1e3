// Damaged single-file containers: mutated copies of a valid container are
// opened, listed, read, written and checked. Every step ends in a result or
// the container's invalid-file error, never in a crash, a hang, a sanitizer
// report or a cache that grows beyond the container.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/tests/fuzz/kqCompoundFileFuzz.h"
#include "kqCompoundFile.h"
#include "platform/rtl/Unicode.h"
#include "testing/FaultFileSystem.h"
#include "testing/MutatedBytes.h"
#include "testing/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

constexpr int kCases = 2000;

void WriteEntry(TkqCompoundFileIntf& C, const std::u16string& Name, size_t Size) {
  const int32_t Handle = C.CreateFile(Name);
  ASSERT_GE(Handle, TkqCompoundFileIntf::kFirstHandle);
  TBytes Data(Size);
  for (size_t K = 0; K < Size; ++K) Data[K] = static_cast<uint8_t>(K * 7);
  ASSERT_EQ(C.FileWrite(Handle, 0, Data.data(), static_cast<int32_t>(Size)), static_cast<int32_t>(Size));
  C.CloseFile(Handle);
}

TEST(kqCompoundFileDamagedTest, MutatedContainerGivesErrorsOnly) {
  TTempFolder Folder("cvxdamagedcf", TTempMedium::Memory);  // two thousand files written afresh
  const std::u16string Valid = Utf8ToUtf16((Folder / "valid.cvxd").string());
  {
    TkqCompoundFileIntf C;
    C.SetFileName(Valid);
    C.NewFile();
    C.Open();
    WriteEntry(C, u"\\a.bin", 20000);
    WriteEntry(C, u"\\b.bin", 300);
    ASSERT_TRUE(C.CreateDir(u"\\sub"));
    WriteEntry(C, u"\\sub\\c.bin", 9000);
    C.DeleteFile(u"\\a.bin");
    WriteEntry(C, u"\\d.bin", 100);
    C.Close();
  }
  const TBytes Bytes = ReadFileBytes(Folder / "valid.cvxd");
  std::mt19937 Rng(47);
  TFaultFileSystem Files;  // syncs that only count: two thousand containers
  const std::u16string Name = Utf8ToUtf16((Folder / "case.cvxd").string());
  for (int Case = 0; Case < kCases; ++Case) {
    std::filesystem::remove(Folder / "case.cvxd-journal");
    WriteFileBytes(Folder / "case.cvxd", MutateBytes(Bytes, Rng, 8192));
    UseCompoundFile(Name, &Files);
  }
}

}  // namespace
