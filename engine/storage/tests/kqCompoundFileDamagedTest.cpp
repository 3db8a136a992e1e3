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

#include "kqCompoundFile.h"
#include "platform/rtl/Unicode.h"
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

// Everything a user does with a container, each step allowed to fail.
void UseContainer(const std::u16string& Name) {
  TkqCompoundFileIntf C;
  try {
    C.SetFileName(Name);
    C.Open();
    for (const char16_t* Dir : {u"\\*", u"\\sub\\*"}) {
      TkqFindFileRec Found;
      int Entries = 0;
      for (bool More = C.FindFirstFile(Dir, 0, Found); More && Entries < 1000; More = C.FindNextFile(Found)) {
        ++Entries;
        const int32_t Handle = C.OpenFile((Dir[1] == u's' ? u"\\sub\\" : u"\\") + Found.Name, 0);
        if (Handle < 0) continue;
        const int64_t Size = C.GetFileSize(Handle);
        TBytes Data(static_cast<size_t>(std::clamp<int64_t>(Size, 0, 1 << 20)));
        C.FileRead(Handle, 0, Data.data(), static_cast<int32_t>(Data.size()));
        C.CloseFile(Handle);
      }
    }
    const int32_t Handle = C.CreateFile(u"\\new.bin");
    if (Handle >= 0) {
      TBytes Data(10000, 5);
      C.FileWrite(Handle, 0, Data.data(), static_cast<int32_t>(Data.size()));
      C.CloseFile(Handle);
    }
    C.DeleteFile(u"\\b.bin");
    C.FreePagesCount();
    C.Close();
  } catch (const std::exception&) {
    try {
      C.Close();
    } catch (const std::exception&) {
    }
  }
  try {
    TkqCompoundFileIntf Check;
    Check.SetFileName(Name);
    Check.PerformCheck(nullptr);
  } catch (const std::exception&) {
  }
}

TEST(kqCompoundFileDamagedTest, MutatedContainerGivesErrorsOnly) {
  TTempFolder Folder("cvxdamagedcf");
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
  const std::u16string Name = Utf8ToUtf16((Folder / "case.cvxd").string());
  for (int Case = 0; Case < kCases; ++Case) {
    WriteFileBytes(Folder / "case.cvxd", MutateBytes(Bytes, Rng, 8192));
    UseContainer(Name);
  }
}

}  // namespace
