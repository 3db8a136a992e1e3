// Test support: a fault file system on which another process seems to
// remove a file between two calls: right after the Nth call that looks for
// or opens a file whose name ends in a given suffix, that file is gone.
#pragma once
#include <cstdint>
#include <string>

#include "testing/FaultFileSystem.h"

namespace cvxtest {

class TRemovingFileSystem : public TFaultFileSystem {
 public:
  using TFaultFileSystem::TFaultFileSystem;

  // From this call on, the calls on names ending in Suffix are counted and
  // the file is removed after the Nth of them (none for 0).
  void RemoveAfter(const std::u16string& Suffix, int64_t Nth) {
    FSuffix = Suffix;
    FNth = Nth;
    FCalls = 0;
  }
  // The calls on those names counted since RemoveAfter.
  int64_t Calls() const { return FCalls; }

  bool FindFirstFile(const std::u16string& Path, int32_t Attr, TkqFindFileRec& FindFileRec) override {
    const bool Found = TFaultFileSystem::FindFirstFile(Path, Attr, FindFileRec);
    Passed(Path);
    return Found;
  }
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override {
    const int32_t Handle = TFaultFileSystem::OpenFile(FilePath, Mode);
    Passed(FilePath);
    return Handle;
  }

 private:
  void Passed(const std::u16string& Path) {
    const size_t Size = FSuffix.size();
    if (FNth == 0 || Path.size() < Size || Path.compare(Path.size() - Size, Size, FSuffix) != 0) return;
    if (++FCalls == FNth) Inner().DeleteFile(Path);
  }

  std::u16string FSuffix;
  int64_t FNth = 0;
  int64_t FCalls = 0;
};

}  // namespace cvxtest
