// Shared set-up of the lock-file, record-move and redo-log tests: a fresh
// folder with an operating-system file system on it, short lock waits, and
// helpers that read and write whole files.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CvxLocks.h"
#include "kqFileSystem.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace cvxlocks_test {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

inline TBytes ReadBytes(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), {});
}

// The actions read back from a redo log, newest first: kind letter, record
// number and the old values ("-" for an unused entry), e.g. "U3[1:hi,-]".
inline std::string DescribeActions(TCvxRedoLog& Log) {
  std::string out;
  while (Log.ReadPriorAction()) {
    if (!out.empty()) out += ' ';
    out += "IUD"[Log.LastActionKind()];
    out += std::to_string(Log.LastActionRecordNo()) + '[';
    for (size_t i = 0; i < Log.LastActionBlobs().size(); ++i) {
      const TCvxBlobData& blob = Log.LastActionBlobs()[i];
      if (i > 0) out += ',';
      if (blob.FieldNo < 1) {
        out += '-';
        continue;
      }
      out += std::to_string(blob.FieldNo) + ':' + (blob.WideData.empty() ? blob.AnsiData : Utf16ToUtf8(blob.WideData));
    }
    out += ']';
  }
  return out;
}

inline void WriteBytes(const fs::path& Path, const TBytes& Bytes) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// Adds 1 to the number in a file without any lock: two increments that
// overlap lose one.
inline void BumpCounter(const fs::path& Path) {
  int32_t n = 0;
  {
    std::ifstream in(Path, std::ios::binary);
    in.read(reinterpret_cast<char*>(&n), sizeof n);
  }
  std::this_thread::yield();
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  ++n;
  out.write(reinterpret_cast<const char*>(&n), sizeof n);
}

inline int32_t ReadCounter(const fs::path& Path) {
  int32_t n = 0;
  std::ifstream in(Path, std::ios::binary);
  in.read(reinterpret_cast<char*>(&n), sizeof n);
  return n;
}

class LockFileFixture : public ::testing::Test {
 protected:
  explicit LockFileFixture(TTempMedium Medium = TTempMedium::Disk) : FTemp("cvxlocks", Medium) {}
  void SetUp() override {
    root = FTemp.Path();
    osfs.SetBaseDirectory(Utf8ToUtf16(root.string()));
    savedRetryCount = LockRetryCount;
    LockRetryCount = 3;
  }
  void TearDown() override { LockRetryCount = savedRetryCount; }

  // A session logged in to table "t" (level 6).
  std::unique_ptr<TCvxLockFile> Session(int64_t Id, const std::u16string& Name = u"S") {
    auto session = std::make_unique<TCvxLockFile>(osfs);
    session->SetSessionId(Id);
    session->SetSessionName(Name);
    session->LogIn(u"t", 6, false);
    return session;
  }
  fs::path NetFile() const { return root / "t.cvxl"; }
  fs::path MovFile() const { return root / "t.cvxv"; }

  TTempFolder FTemp;
  fs::path root;
  TkqOSFileSystem osfs;
  int32_t savedRetryCount = 0;
};

}  // namespace cvxlocks_test
