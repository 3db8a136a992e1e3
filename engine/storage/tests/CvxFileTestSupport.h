// Test support for the data, memo and blob files: a fresh folder on the
// fault-injecting file system whose writes can be made to fail, a page
// manager of its own, client storages on it and raw access to file bytes.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "platform/rtl/Unicode.h"
#include "testing/FaultFileSystem.h"
#include "testing/TempFolder.h"

namespace cvxfiletest {

class TTestFolder {
 public:
  TTestFolder() : Path(Temp.Path()), FileSystem(Temp.Dir()) { PageManager.RegisterClient(ClientHdl, 16 * 1024); }
  TTestFolder(const TTestFolder&) = delete;
  TTestFolder& operator=(const TTestFolder&) = delete;

  // Every write fails (112, the disk is full) once Count more have
  // succeeded; negative: never fail.
  void FailAfterWrites(int Count) {
    FileSystem.ClearFaults();
    FileSystem.ResetCounts();
    if (Count >= 0) FileSystem.FailWrite(Count + 1, 112, true);
  }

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
  TTempFolder Temp{"cvxfiles"};
  std::filesystem::path Path;
  TFaultFileSystem FileSystem;
  TCvxPageManager PageManager;
};

}  // namespace cvxfiletest
