// TCvxValueSpool: a large memo or blob value being written, held until its
// post in a temporary file of the user's private folder instead of memory.
// The file is enciphered unit by unit with the table's encryption when that
// changes data, so a value of an enciphered table never reaches the disk in
// clear. It is deleted with the spool; a file left by a process that was
// killed is deleted by RemoveLeftovers, which every new session calls. One owner at a time (the pending value of an accessor); no lock.
// Failures: Write and Read answer false, Create answers nullptr.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxCommon.h"

class TCvxEncryption;

class TCvxValueSpool : public TCvxValueSource {
 public:
  // The unit the file is written and enciphered in.
  static constexpr int32_t UnitSize = 64 * 1024;
  // The name every spool file starts with, in the private folder.
  static constexpr const char* FilePrefix = "cvx-value-";

  // A spool of Size bytes, all zero until written. Encryption is the
  // table's (nil or one that changes nothing: plain units); not owned, it
  // outlives the spool. Nullptr when the file cannot be made.
  static std::unique_ptr<TCvxValueSpool> Create(int64_t Size, TCvxEncryption* Encryption);
  // Closes and deletes the file.
  ~TCvxValueSpool() override;
  TCvxValueSpool(const TCvxValueSpool&) = delete;
  TCvxValueSpool& operator=(const TCvxValueSpool&) = delete;

  int64_t Size() const override { return FSize; }
  bool Read(int64_t Start, void* Dest, int32_t Count) override;
  // Count bytes from Start, within the size.
  bool Write(int64_t Start, const void* Data, int32_t Count);
  const std::string& Path() const { return FPath; }

  // Deletes the spool files of the private folder that no process holds
  // open: those of processes that ended without deleting them.
  static void RemoveLeftovers();

 private:
  TCvxValueSpool(int32_t Handle, std::string Path, int64_t Size, TCvxEncryption* Encryption);
  // Makes unit No the one in FUnit (writing back the one there first).
  bool Load(int64_t No);
  bool StoreUnit();
  int32_t UnitBytes(int64_t No) const;

  int32_t FHandle;
  std::string FPath;
  int64_t FSize;
  TCvxEncryption* FEncryption;
  // The plain bytes of one unit; a unit never written reads as zeros.
  std::vector<uint8_t> FUnit;
  std::vector<uint8_t> FCipher;
  int64_t FUnitNo = -1;
  bool FUnitChanged = false;
  std::vector<bool> FWritten;
};
