/*
 * Picks a root directory, has mkdtemp make a uniquely named folder there, and deletes the tree in
 * the destructor. The C functions wrap the same class in a heap object, so creating and freeing
 * must be paired. Failure is an exception in C++ and a null pointer in C.
 */
#include "testing/TempFolder.h"

#include "testing/TempFolderC.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/rtl/Unicode.h"

namespace {

std::filesystem::path TempRoot() {
  const char* Env = ::getenv("TMPDIR");
  std::error_code Ec;
  // An unset, empty or non-directory TMPDIR falls through to /tmp; the error_code overload keeps a
  // failed lookup from throwing.
  if (Env && *Env && std::filesystem::is_directory(Env, Ec)) return Env;
  return "/tmp";
}

// /dev/shm where it can be written and has room for tests running side by
// side (a container may give it only a few megabytes), else the disk.
std::filesystem::path MemoryRoot() {
  constexpr const char* kShared = "/dev/shm";
  // 512 shifted left by 20 is 536870912 bytes, or 512 MiB.
  constexpr std::uintmax_t kRoom = std::uintmax_t{512} << 20;
  std::error_code Ec;
  if (!std::filesystem::is_directory(kShared, Ec) || ::access(kShared, W_OK | X_OK) != 0) return TempRoot();
  const std::filesystem::space_info Space = std::filesystem::space(kShared, Ec);
  // Ec must be tested first: on failure space() sets available to the largest value, which would
  // pass as enough room.
  return !Ec && Space.available >= kRoom ? std::filesystem::path(kShared) : TempRoot();
}

}  // namespace

TTempFolder::TTempFolder(std::string_view Prefix, TTempMedium Medium) {
  const std::filesystem::path Root = Medium == TTempMedium::Memory ? MemoryRoot() : TempRoot();
  std::string Pattern = (Root / (std::string(Prefix) + "-XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so Pattern then holds the real path.
  if (!::mkdtemp(Pattern.data())) throw std::runtime_error("cannot make a temporary folder: " + std::string(std::strerror(errno)));
  FPath = Pattern;
}

TTempFolder::~TTempFolder() {
  std::error_code Ignored;
  std::filesystem::remove_all(FPath, Ignored);
}

std::u16string TTempFolder::Dir(const std::filesystem::path& Name) const {
  // Joining an empty Name would add a trailing slash, so FPath is used alone.
  return Utf8ToUtf16((Name.empty() ? FPath : FPath / Name).string());
}

struct TCvxTestFolder {
  TCvxTestFolder(const char* Prefix, TTempMedium Medium)
      : Folder(Prefix ? Prefix : "cvxtest", Medium), PathText(Folder.Str()) {}
  TTempFolder Folder;
  // Keeps the characters alive for CvxTestFolderPath, since Str() returns a temporary.
  std::string PathText;
};

namespace {

TCvxTestFolder* CreateFolder(const char* Prefix, TTempMedium Medium) {
  try {
    return new TCvxTestFolder(Prefix, Medium);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

TCvxTestFolder* CvxTestFolderCreate(const char* Prefix) { return CreateFolder(Prefix, TTempMedium::Disk); }

TCvxTestFolder* CvxTestFolderCreateInMemory(const char* Prefix) { return CreateFolder(Prefix, TTempMedium::Memory); }

const char* CvxTestFolderPath(const TCvxTestFolder* Folder) { return Folder->PathText.c_str(); }

void CvxTestFolderFree(TCvxTestFolder* Folder) { delete Folder; }
