/*
 * Feeds arbitrary bytes to the container code as a file on disk and runs walking, reading,
 * writing, deleting and checking over it. The entry point writes the input out, hands it to
 * UseCompoundFile, then removes the file and its journal. Engine errors are expected and
 * swallowed, so an input counts as a finding only when it crashes, hangs or exhausts memory.
 */
#include "kqCompoundFileFuzz.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/storage/CvxFileNames.h"
#include "engine/storage/kqCompoundFile.h"
#include "platform/rtl/Unicode.h"
#include "testing/FaultFileSystem.h"

namespace {

// Bounds of the walk itself; the container has to refuse loops long before.
constexpr int kMaxDepth = 1000;
constexpr int kMaxEntries = 4000;

// Entries is one budget for the whole tree, shared by reference across the recursion, while Depth
// counts along a single branch.
void Walk(TkqCompoundFileIntf& C, const std::u16string& Dir, int Depth, int& Entries) {
  if (Depth > kMaxDepth) return;
  TkqFindFileRec found;
  for (bool more = C.FindFirstFile(Dir + u"*", 0, found); more && Entries < kMaxEntries; more = C.FindNextFile(found)) {
    ++Entries;
    const std::u16string path = Dir + found.Name;
    if (found.Attr & OS_FA_DIRECTORY) {
      Walk(C, path + u"\\", Depth + 1, Entries);
      continue;
    }
    const int32_t handle = C.OpenFile(path, 0);
    if (handle < 0) continue;
    std::vector<uint8_t> data(1 << 16);
    const int64_t size = C.GetFileSize(handle);
    // The size comes from the input and may be absurd, so at most 16 MiB are read, in up to 256
    // steps of 64 KiB.
    for (int64_t pos = 0; pos < std::min<int64_t>(size, 1 << 24); pos += static_cast<int64_t>(data.size()))
      if (C.FileRead(handle, pos, data.data(), static_cast<int32_t>(data.size())) <= 0) break;
    C.CloseFile(handle);
  }
}

}  // namespace

void UseCompoundFile(const std::u16string& FileName, TkqFileSystem* Files) {
  TkqCompoundFileIntf c;
  try {
    c.SetFileName(FileName);
    c.SetContainerFiles(Files);
    c.Open();
    int entries = 0;
    Walk(c, u"\\", 0, entries);
    const int32_t handle = c.CreateFile(u"\\new.bin");
    if (handle >= 0) {
      std::vector<uint8_t> data(10000, 5);
      c.FileWrite(handle, 0, data.data(), static_cast<int32_t>(data.size()));
      c.CloseFile(handle);
    }
    c.DeleteFile(u"\\b.bin");
    c.FreePagesCount();
    c.Close();
  } catch (const std::exception&) {
    try {
      c.Close();
    } catch (const std::exception&) {
    }
  }
  // Runs even when the use above failed, and after Close, since the check refuses an open
  // container.
  try {
    TkqCompoundFileIntf check;
    check.SetFileName(FileName);
    check.PerformCheck(nullptr);
  } catch (const std::exception&) {
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kqcf-fuzz-" + std::to_string(::getpid()) + ".cvxd";
  const std::u16string name = Utf8ToUtf16(path);
  // A journal left under this name would otherwise be taken as belonging to the new input.
  std::remove(Utf16ToUtf8(CvxContainerJournalName(name)).c_str());
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (Size > 0) std::fwrite(Data, 1, Size, f);
    std::fclose(f);
    // Syncs that only count: a fuzz pass runs thousands of commits.
    static TFaultFileSystem files;
    UseCompoundFile(name, &files);
  }
  std::remove(Utf16ToUtf8(CvxContainerJournalName(name)).c_str());
  std::remove(path.c_str());
  return 0;
}
