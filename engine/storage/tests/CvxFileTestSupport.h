// Test support for the data, memo and blob files: a fresh folder on the
// operating-system file system whose writes can be made to fail, a page
// manager of its own, client storages on it and raw access to file bytes.
#pragma once
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "platform/text/Unicode.h"

namespace cvxfiletest {

// The operating system's files, with every write failing once the given
// number of writes has succeeded.
class TFailingFileSystem : public TkqOSFileSystem {
 public:
  // Negative: never fail.
  void FailAfterWrites(int Count) { FWritesLeft = Count; }

  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    if (FWritesLeft == 0) {
      SetLastError(112);  // the disk is full
      return -1;
    }
    if (FWritesLeft > 0) --FWritesLeft;
    return TkqOSFileSystem::FileWrite(Handle, Pos, Data, Count);
  }

 private:
  int FWritesLeft = -1;
};

class TTestFolder {
 public:
  TTestFolder() {
    static std::atomic<int> Serial{0};
    Path = std::filesystem::temp_directory_path() /
           ("cvxfiles-" + std::to_string(::getpid()) + "-" + std::to_string(Serial++));
    std::filesystem::remove_all(Path);
    std::filesystem::create_directories(Path);
    FileSystem.SetBaseDirectory(Utf8ToUtf16(Path.string()));
    PageManager.RegisterClient(ClientHdl, 16 * 1024);
  }
  ~TTestFolder() {
    std::error_code Ignored;
    std::filesystem::remove_all(Path, Ignored);
  }
  TTestFolder(const TTestFolder&) = delete;
  TTestFolder& operator=(const TTestFolder&) = delete;

  // A named client storage, not open.
  std::unique_ptr<TCvxClientStorage> MakeStorage(const std::u16string& Name) {
    auto Storage = std::make_unique<TCvxClientStorage>(PageManager, FileSystem, ClientHdl, nullptr);
    Storage->SetName(Name);
    return Storage;
  }

  std::vector<uint8_t> FileBytes(const std::string& Name) const {
    std::ifstream In(Path / Name, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  }
  void WriteFileBytes(const std::string& Name, const std::vector<uint8_t>& Bytes) const {
    std::ofstream Out(Path / Name, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  }
  bool Exists(const std::string& Name) const { return std::filesystem::exists(Path / Name); }

  static constexpr int32_t ClientHdl = 3;
  std::filesystem::path Path;
  TFailingFileSystem FileSystem;
  TCvxPageManager PageManager;
};

}  // namespace cvxfiletest
